// zoolab._fast: the compiled steps of zoolab.gym. Imports numpy's C interface and zoo.
#define ZOOLAB_IMPORT_ARRAY
#include "gymcore/numpy_api.hpp"

#include "gymcore/batch.hpp"
#include "gymcore/core.hpp"
#include "gymcore/generator_swap.hpp"
#include "gymcore/streams_check.hpp"
#include "gymcore/study_loop.hpp"

namespace zoolab {

namespace {

// numpy's import macro holds a return statement of its own: when the import fails it leaves the
// enclosing function with -1 and a Python error set. It therefore needs a function that returns
// int, whose status the caller can turn into PythonError.
int import_numpy() {
    import_array1(-1);
    return 0;
}

// Runs once the interpreter has created the module object. The import of numpy has to come first,
// because PyArray_ calls go through the function table that it fills. Each step throws on failure,
// so the later ones do not run after a failed one.
int exec_module(PyObject* module) noexcept {
    return guarded_status([&] {
        require_status(import_numpy());
        Ref zoo_module = Ref::steal(PyImport_ImportModule("zoo"));
        init_generator_swap(zoo_module.get());
        PyObject* core = init_core();  // the type lives as long as the process
        // PyModule_AddObjectRef takes a reference of its own and steals none, so `core` needs no
        // extra increment here.
        require_status(PyModule_AddObjectRef(module, "Core", core));
        init_batch(module);
    });
}

// The flags, not the pointer type, tell the interpreter how to call each entry. METH_FASTCALL
// functions do not have the PyCFunction signature, so they are cast by way of void (*)(), while
// wide_paths fits as it is. The null entry ends the table.
PyMethodDef methods[] = {
    {"step_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_many)), METH_FASTCALL | METH_KEYWORDS,
     "step_many(cores, actions, skip=None, /)\n--\n\n"
     "One step of each Core in the tuple `cores`, as batched arrays:\n"
     "(mask, x, repeat or None, rewards, correct, new_animal, names, infos or None).\n"
     "Environments flagged in `skip` are not stepped; their rows stay zero, and infos is None."},
    {"read_world", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_world_function)), METH_FASTCALL,
     "read_world(world, monsters, attributes, /)\n--\n\n"
     "What a Batch steps of the zoo environment `world` (a MonsterZoo with `monsters`), read now;\n"
     "None when it holds anything the native step does not reproduce."},
    {"run_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_many_function)), METH_FASTCALL,
     "run_many(runs, threads, /)\n--\n\n"
     "Whole runs of built-in learners in built-in worlds, on `threads` threads without the GIL:\n"
     "per run (mistakes, last mistake, curve, tail, accuracy, seconds, (MT19937 key, position),\n"
     "actions, rewards, animals), the last three None unless the run keeps its steps."},
    {"_stream_draws", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_draws)), METH_FASTCALL,
     "For the tests: draws of the native generators."},
    {"_wide_paths", wide_paths, METH_NOARGS,
     "For the tests: {width: agrees} for each wide path of MT19937's refill that the processor has."},
    {nullptr, nullptr, 0, nullptr},
};

// 3.15 numbers these slots anew (84 to 87) and still takes the old numbers; 3.14 as 3.13.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // One set of process-wide statics: a second interpreter is refused.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// Static, since the interpreter keeps the pointer. The 0 is the size of the per-module state:
// there is none, and multi-phase initialisation refuses a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zoolab._fast",
    "The compiled steps of zoolab.gym: one environment (Core) and many at once (step_many).",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zoolab

// A qualified definition must stand in a namespace that encloses zoo, so it comes after zoolab is
// closed.
const char zoo::kModuleName[] = "zoolab._fast";

// Returns the definition and not a finished module: the interpreter creates the module from it and
// then runs the exec slot. The suffix of the function's name must match the last part of the
// module's name.
PyMODINIT_FUNC PyInit__fast() { return PyModuleDef_Init(&zoolab::module_def); }
