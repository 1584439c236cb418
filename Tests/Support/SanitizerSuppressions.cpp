// What ThreadSanitizer leaves alone in the test programs: only misuse that a
// test makes on purpose, each named by the function that makes it.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    // MutexTest leaves a mutex that nobody holds, to see the assertion.
    return "mutex:LeaveWithoutEntering\n";
}
#endif
