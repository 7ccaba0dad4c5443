#include "service/hub/output_pump.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "service/hub/line_splitter.hpp"
#include "service/hub/log_ring.hpp"

namespace qarn {

// Runs on the pump's own thread.
void run_output_pump(StderrReader& reader) {
  constexpr std::size_t kBufferSize = 8192;
  // One system read serves many short lines; a long line is put together
  // from several reads by the splitter.
  auto buffer = std::make_unique<char[]>(kBufferSize);
  LineSplitter splitter;
  auto emit = [](std::string&& line) { append_log(std::move(line)); };
  for (;;) {
    const std::ptrdiff_t n = reader.read(buffer.get(), kBufferSize);
    if (n < 0) return;  // a failed read: the unfinished line is lost
    if (n == 0) {
      splitter.finish(emit);
      return;
    }
    splitter.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)), emit);
  }
}

}  // namespace qarn
