// The buffers a Batch keeps for its outputs.
#include "gymcore/output_pool.hpp"

namespace zoolab {

namespace {

// Below this numpy's own cache of small blocks serves them; above the cap, what the caller
// keeps (a rollout of many steps) is allocated as usual.
constexpr npy_intp kPooledFrom = 1024;
constexpr std::size_t kMostBuffers = 256;

// Held by the pool alone, and not watched through a weak reference: nothing can read the
// buffer, so it can be written again.
bool unreachable(PyObject* buffer) {
    return Py_REFCNT(buffer) == 1 && reinterpret_cast<PyArrayObject_fields*>(buffer)->weakreflist == nullptr;
}

}  // namespace

Ref OutputPool::array(int ndim, const npy_intp* dims, int type) {
    Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
    npy_intp bytes = PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr*>(descr.get()));
    for (int d = 0; d < ndim; ++d) bytes *= dims[d];
    auto* shape = const_cast<npy_intp*>(dims);
    if (bytes < kPooledFrom) return Ref::steal(PyArray_EMPTY(ndim, shape, type, 0));
    Ref* found = nullptr;
    for (std::size_t k = 0; k < buffers_.size() && found == nullptr; ++k) {
        Ref& buffer = buffers_[(next_ + k) % buffers_.size()];
        if (PyArray_NBYTES(reinterpret_cast<PyArrayObject*>(buffer.get())) == bytes && unreachable(buffer.get())) {
            found = &buffer;
            next_ = (next_ + k + 1) % buffers_.size();
        }
    }
    if (found == nullptr) {
        Ref made = Ref::steal(PyArray_EMPTY(1, &bytes, NPY_UINT8, 0));
        if (buffers_.size() >= kMostBuffers) return Ref::steal(PyArray_EMPTY(ndim, shape, type, 0));
        buffers_.push_back(std::move(made));
        found = &buffers_.back();
    }
    PyObject* buffer = found->get();
    Ref out = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(descr.release()), ndim,
                                              shape, nullptr, PyArray_DATA(reinterpret_cast<PyArrayObject*>(buffer)),
                                              NPY_ARRAY_CARRAY, nullptr));
    require_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(out.get()), Py_NewRef(buffer)));
    return out;
}

}  // namespace zoolab
