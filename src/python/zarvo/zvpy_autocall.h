// Method wrappers made from the interface operation itself, for operations whose arguments
// are plain values: the argument format follows the parameter types (int "i", unsigned
// 32-bit "I", bool "i" read as int, byte "b", double "d", float "f", unsigned 64-bit "K",
// text "s") and the result follows the result type (int as int, bool as 0 or 1, unsigned
// values as int, floating values as float, no result as None). An operation without
// parameters ignores any arguments it is given. Everything here runs with the GIL held.
#pragma once

#include "zvpy_release.h"
#include "zvpy_wrapper.h"

#include "zv/IDevMpx.h"

#include <cstdint>
#include <tuple>
#include <type_traits>

namespace zvpy {

namespace autocall {

template <typename T>
struct Arg;

template <char F, typename S>
struct Plain
{
    static constexpr char format = F;
    using Store = S;
    static S get(S value) { return value; }
};

template <>
struct Arg<int> : Plain<'i', int> {};
template <>
struct Arg<unsigned> : Plain<'I', unsigned int> {};
template <>
struct Arg<uint8_t> : Plain<'b', unsigned char> {};
template <>
struct Arg<uint16_t> : Plain<'H', unsigned short> {};
template <>
struct Arg<double> : Plain<'d', double> {};
template <>
struct Arg<float> : Plain<'f', float> {};
template <>
struct Arg<const char*> : Plain<'s', const char*> {};
template <>
struct Arg<unsigned long> : Plain<'K', unsigned long long> {
    static unsigned long get(unsigned long long value) { return static_cast<unsigned long>(value); }
};
template <>
struct Arg<bool> : Plain<'i', int> {
    static bool get(int value) { return value != 0; }
};

template <typename R>
PyObject* result(R value)
{
    if constexpr (std::is_same_v<R, bool>)
        return PyLong_FromLong(value ? 1 : 0);
    else if constexpr (std::is_floating_point_v<R>)
        return PyFloat_FromDouble(static_cast<double>(value));
    else if constexpr (std::is_signed_v<R>)
        return PyLong_FromLongLong(static_cast<long long>(value));
    else
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
}

// Parses the arguments into values of the parameter types A and calls invoke with them.
template <typename... A, typename Invoke>
PyObject* parseAndCall(PyObject* args, Invoke invoke)
{
    std::tuple<typename Arg<std::decay_t<A>>::Store...> stores{};
    if constexpr (sizeof...(A) > 0) {
        static constexpr char format[] = {Arg<std::decay_t<A>>::format..., '\0'};
        std::apply([&](auto&... store) { Py::ArgParseTuple(args, format, &store...); }, stores);
    }
    return std::apply([&](auto&... store) { return invoke(Arg<std::decay_t<A>>::get(store)...); }, stores);
}

template <typename R, typename Call>
PyObject* resultOf(Call call)
{
    if constexpr (std::is_void_v<R>) {
        call();
        Py_RETURN_NONE;
    } else {
        return result(call());
    }
}

template <typename Op>
struct Traits;

template <typename I, typename R, typename... A>
struct Traits<R (I::*)(A...)>
{
    template <typename Obj, R (I::*Member)(A...)>
    static PyObject* run(Obj* self, PyObject* args)
    {
        return parseAndCall<A...>(args, [self](auto... values) {
            auto target = iface(self);
            return resultOf<R>([&] { return (rawOf(target)->*Member)(values...); });
        });
    }

    // The same with the GIL let go for the core call: the arguments are converted before and
    // the result after it.
    template <typename Obj, R (I::*Member)(A...)>
    static PyObject* runReleased(Obj* self, PyObject* args)
    {
        static_assert(!std::is_void_v<R>, "a released call answers a value");
        return parseAndCall<A...>(args, [self](auto... values) -> PyObject* {
            auto target = iface(self);
            auto invoke = [&] { return (rawOf(target)->*Member)(values...); };
            if constexpr (std::is_base_of_v<zv::IDevMpx, I>) {
                // An acquisition on the main thread stops at Ctrl-C.
                bool ok = true;
                const R value = interruptible(invoke, [device = target.get()] { device->abortOperation(); }, &ok);
                return ok ? result(value) : nullptr;
            } else {
                return result(withoutGil(invoke));
            }
        });
    }
};

template <typename I, typename R, typename... A>
struct Traits<R (I::*)(A...) const>
{
    template <typename Obj, R (I::*Member)(A...) const>
    static PyObject* run(Obj* self, PyObject* args)
    {
        return parseAndCall<A...>(args, [self](auto... values) {
            auto target = iface(self);
            return resultOf<R>([&] { return (rawOf(target)->*Member)(values...); });
        });
    }
};

} // namespace autocall

// The method wrapper of an operation that may run long (acquisitions, aborts): it runs
// without the GIL, so that other Python threads and the core's callbacks into Python go on.
template <typename Obj, auto Op>
PyObject* callReleased(Obj* self, PyObject* args)
{
    return autocall::Traits<decltype(Op)>::template runReleased<Obj, Op>(self, args);
}

// The method wrapper of the operation Op of the wrapper's interface (or of a base of it).
template <typename Obj, auto Op>
PyObject* call(Obj* self, PyObject* args)
{
    return autocall::Traits<decltype(Op)>::template run<Obj, Op>(self, args);
}

} // namespace zvpy
