// The program's entry: hands the main thread to the platform's service host.

#if defined(_WIN32)
#include "service/windows/service_host.hpp"
#else
#include "service/posix/service_host.hpp"
#endif

int main() { return qarn::run_service_entry(); }
