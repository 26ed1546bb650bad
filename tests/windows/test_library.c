/* A DLL for the system library tests: one procedure to bind. */
__declspec(dllexport) int companionTestAnswer(void) { return 42; }
