// numpy's C interface for the helper's files; module.cpp is the one that imports it.
#pragma once

#include "gymcore/foundation.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL zoolab_fast_ARRAY_API
#ifndef ZOOLAB_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
