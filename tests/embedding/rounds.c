/* Runs each argument as Python source in an interpreter of its own, one after another in
 * one process: initialise, run, finalise. Exits with 10 + the round whose source raised. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

int main(int argc, char** argv) {
    for (int round = 1; round < argc; ++round) {
        Py_Initialize();
        const int failed = PyRun_SimpleString(argv[round]) != 0;
        fflush(stdout);
        if (Py_FinalizeEx() < 0) return 120;
        if (failed) return 10 + round;
    }
    return 0;
}
