@echo off
echo [%1] 1>&2
