// The extension module's entry: creates the module once per interpreter, imports numpy and
// makes the classes ZooData, Zoo and MonsterZoo.
#include "data/animal_table.hpp"
#include "data/attribute_bits.hpp"
#include "data/bit_generator.hpp"
#include "data/map_cache.hpp"
#include "data/random_source.hpp"
#include "data/zoo_data.hpp"
#include "env/zoo_env.hpp"
#include "core/address_table.hpp"
#include "core/attributes.hpp"
#include "core/dict_items.hpp"
#include "core/dict_versions.hpp"
#include "core/function.hpp"
#include "core/names.hpp"
#include "core/namespace.hpp"
#include "core/numpy_types.hpp"

namespace zoo {

namespace {

constexpr const char* kModuleDoc =
    "A concept-learning environment: animals shown one at a time as dicts of 21 yes/no\n"
    "attributes, to be answered 1 (in the hidden concept) or 0.";

// The module object once initialised, and the interpreter it belongs to. The module is
// made once per interpreter: later imports and reloads hand back this object as it stands.
PyObject* the_module = nullptr;
int64_t owner_interpreter = -1;

// Whether forget_everything() is to run when this interpreter has finalised.
bool forgetting_at_exit = false;

// Once the interpreter has finalised, nothing made in it may be used again, nor released:
// everything lasting is dropped, so that an interpreter started after it (an embedding
// program may start several, one after another) builds the module afresh.
void forget_everything() noexcept {
    the_module = nullptr;
    owner_interpreter = -1;
    forgetting_at_exit = false;
    forget_module_namespace();
    forget_names();
    forget_rows();
    forget_function_type();
    forget_numpy_types();
    forget_random_state();
    forget_resolved_draws();
    forget_dict_watching();
    forget_remembered_maps();
    forget_monster_slices();
    Forgettable::forget_all();  // every table of remembered look-ups
}

// A class namespace that already holds __module__, __qualname__ and perhaps __doc__.
Ref class_namespace(PyObject* ns, PyObject* qualname, PyObject* doc) {
    Ref owned = ns ? Ref::borrow(ns) : Ref::steal(PyDict_New());
    dict_set(owned.get(), names.__module__, names.module_name);
    dict_set(owned.get(), names.__qualname__, qualname);
    if (doc != nullptr) dict_set(owned.get(), names.__doc__, doc);
    return owned;
}

// type(name, bases, namespace), bound in the module under `name`.
void define_class(PyObject* module_dict, PyObject* metaclass, PyObject* name, PyObject* bases, PyObject* ns) {
    Ref cls = Ref::steal(PyObject_CallFunctionObjArgs(metaclass, name, bases, ns, nullptr));
    dict_set(module_dict, name, cls.get());
}

void initialise(PyObject* module) {
    make_names();
    make_row_names();
    ready_function_type();
    PyObject* dict = PyModule_GetDict(module);  // borrowed, lives with the module
    auto* type = reinterpret_cast<PyObject*>(&PyType_Type);

    require_status(PyModule_SetDocString(module, kModuleDoc));
    if (PyDict_GetItemWithError(dict, Ref::steal(PyUnicode_InternFromString("__builtins__")).get()) == nullptr) {
        if (PyErr_Occurred()) throw PythonError{};
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        require_status(PyDict_SetItemString(dict, "__builtins__", builtins.get()));
    }

    // import numpy as np (absolute)
    Ref numpy = Ref::steal(
        PyImport_ImportModuleLevelObject(Ref::steal(PyUnicode_FromString("numpy")).get(), dict, nullptr, nullptr, 0));
    dict_set(dict, names.np, numpy.get());
    remember_numpy_types(numpy.get());
    remember_random_state(numpy.get());
    probe_dict_watching(type);

    Ref no_bases = Ref::steal(PyTuple_New(0));

    Ref data_ns = class_namespace(nullptr, names.ZooData, names.zoo_data_doc);
    fill_zoo_data_namespace(data_ns.get());
    define_class(dict, type, names.ZooData, no_bases.get(), data_ns.get());

    Ref zoo_ns = class_namespace(nullptr, names.Zoo, nullptr);
    fill_zoo_namespace(zoo_ns.get());
    define_class(dict, type, names.Zoo, no_bases.get(), zoo_ns.get());

    // MonsterZoo(Zoo): the base as bound right now, its metaclass, and the namespace that
    // metaclass prepares, as a class statement would do it.
    PyObject* base = PyDict_GetItemWithError(dict, names.Zoo);
    if (base == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, names.Zoo);
        throw PythonError{};
    }
    Ref bases = Ref::steal(PyTuple_Pack(1, base));
    Ref metaclass = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base)));
    Ref prepare = getattr(metaclass.get(), names.__prepare__);
    Ref prepared = Ref::steal(PyObject_CallFunctionObjArgs(prepare.get(), names.MonsterZoo, bases.get(), nullptr));
    Ref monster_ns = class_namespace(prepared.get(), names.MonsterZoo, nullptr);
    fill_monster_zoo_namespace(monster_ns.get());
    define_class(dict, metaclass.get(), names.MonsterZoo, bases.get(), monster_ns.get());

    Ref test = Ref::steal(PyDict_New());
    dict_set(dict, names.__test__, test.get());
    set_module_namespace(dict);
}

int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    const int64_t interpreter = current_interpreter();
    if (owner_interpreter == -1) {
        owner_interpreter = interpreter;
    } else if (owner_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (the_module != nullptr) {
        Py_INCREF(the_module);
        return the_module;
    }
    return guarded([&] {
        Ref name = getattr(spec, Ref::steal(PyUnicode_FromString("name")).get());
        return Ref::steal(PyModule_NewObject(name.get()));
    });
}

int module_exec(PyObject* module) noexcept {
    if (the_module != nullptr) {
        if (the_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'zoo' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    return guarded_status([&] {
        // From the first attempt on: a failed one may have made some of what lasts.
        if (!forgetting_at_exit) {
            if (Py_AtExit(forget_everything) < 0) {
                raise_error(PyExc_ImportError, "zoo: no room left for an exit function");
            }
            forgetting_at_exit = true;
        }
        // The function type is held while the functions are made, and then by them alone.
        struct TypeRelease {
            ~TypeRelease() { release_function_type(); }
        } type_release;
        initialise(module);
        Py_INCREF(module);
        the_module = module;
    });
}

// 3.15 numbers these slots anew (84 to 87) and still takes the old numbers; 3.14 as 3.13.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The remembered look-ups, the draw functions and what start-up notes are process-wide
    // statics: a second interpreter is refused (module_exec refuses it up to 3.11).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zoo",
    nullptr,  // the docstring is set once, at the first initialisation
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zoo

const char zoo::kModuleName[] = "zoo";

PyMODINIT_FUNC PyInit_zoo() { return PyModuleDef_Init(&zoo::module_def); }
