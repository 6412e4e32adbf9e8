// Default options of the sanitizer runtimes for the project's sanitized
// programs: the first report of any kind ends the program with a failure,
// and leaks are reported at exit. The runtimes look these functions up by
// name; the environment variables ASAN_OPTIONS and UBSAN_OPTIONS are read
// after them and override single options.

extern "C" {

__attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    return "detect_leaks=1:halt_on_error=1:abort_on_error=1";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

}
