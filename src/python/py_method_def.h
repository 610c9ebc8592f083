// One native function as a Python method or module function, under one error contract: the
// function returns a new reference or throws; a framework exception becomes the Python
// exception its class name maps to; a captured Python error is raised again unchanged; any
// other failure is logged at ERROR as "Call: <full name>, <failure>" first. No native
// exception reaches the interpreter. Entries run with the GIL the caller holds.
#pragma once

#include "py_exceptions.h"
#include "py_logger.h"

#include <cxxabi.h>

#include <array>
#include <stdexcept>
#include <memory>
#include "py_source_location.h"
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Py {

namespace detail {

template <typename F>
struct BoundTraits;

template <typename Self>
struct BoundTraits<PyObject* (*)(Self*)>
{
    static constexpr int N = 1;
    static constexpr int flags = METH_NOARGS;
    using self_type = Self;
};

template <typename Self>
struct BoundTraits<PyObject* (*)(Self*, PyObject*)>
{
    static constexpr int N = 2;
    static constexpr int flags = METH_VARARGS;
    using self_type = Self;
};

template <typename Self>
struct BoundTraits<PyObject* (*)(Self*, PyObject*, PyObject*)>
{
    static constexpr int N = 3;
    static constexpr int flags = METH_VARARGS | METH_KEYWORDS;
    using self_type = Self;
};

} // namespace detail

// The record of one registration (one method-table row) of a bound function.
struct MethodRow
{
    std::string moduleName;
    std::string className;
    std::string fullName;
    std::shared_ptr<Logger> logger;
};

template <auto F>
class StMethodDef
{
    using Traits = detail::BoundTraits<decltype(F)>;
    using Self = typename Traits::self_type;

public:
    static constexpr int N = Traits::N;
    // How many names (rows) one function can be registered under.
    static constexpr size_t maxRows = 16;

    // The rows made by get_def, in registration order. Made on first use.
    static std::vector<MethodRow>& getInstance()
    {
        static std::vector<MethodRow> rows;
        return rows;
    }

    // The method entry for one more name of the function. Each row keeps its own full name
    // ("module.class.name", "undefined" for a missing module) and logger (given, or the
    // module's logger). Run while tables are built (library load).
    static PyMethodDef get_def(const char* name, const char* doc, const char* module, const char* cls,
                               std::shared_ptr<Logger> logger)
    {
        std::vector<MethodRow>& rows = getInstance();
        MethodRow row;
        row.moduleName = module && *module ? module : "undefined";
        row.className = cls ? cls : "";
        row.fullName = row.moduleName + ".";
        if (!row.className.empty())
            row.fullName += row.className + ".";
        row.fullName += name ? name : "";
        row.logger = logger ? std::move(logger) : Logger::getLogger(row.moduleName, Log::NOTSET, nullptr);
        size_t index = rows.size();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].fullName == row.fullName) {
                index = i;
                break;
            }
        }
        if (index == rows.size()) {
            if (rows.size() == maxRows)
                throw std::length_error("Too many names for one bound function: " + row.fullName);
            rows.push_back(std::move(row));
        } else {
            rows[index] = std::move(row);
        }
        PyMethodDef def{};
        def.ml_name = name;
        def.ml_doc = doc && *doc ? doc : name;
        def.ml_meth = entries()[index];
        def.ml_flags = Traits::flags;
        return def;
    }

    // The interpreter's entry of row K.
    template <size_t K>
    static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs)
    {
        return _call(K, self, args, kwargs);
    }

    // Runs the function of row `row` under the error contract. The unwinding that ends a
    // thread carries no exception object, which the undefined-behaviour sanitizer reports
    // as a null reference where the clause below lets it through.
    __attribute__((no_sanitize("null"))) static PyObject* _call(size_t row, PyObject* self, PyObject* args, PyObject* kwargs,
                           Py::source_location location = Py::source_location::current())
    {
        ExcInfo info;
        try {
            Self* object = reinterpret_cast<Self*>(self);
            if constexpr (N == 1)
                return F(object);
            else if constexpr (N == 2)
                return F(object, args);
            else
                return F(object, args, kwargs);
        } catch (abi::__forced_unwind&) {
            // A thread that the interpreter ends while it waits for the GIL after a core
            // call (a daemon thread at finalisation) unwinds through here; swallowing that
            // would abort the process.
            throw;
        } catch (const std::exception& e) {
            info = getExceptionInfo(&e, location);
        } catch (...) {
            info = getExceptionInfo(nullptr, location);
        }
        if (!info.isPyError && !info.hasPyError()) {
            const MethodRow& entry = getInstance()[row];
            entry.logger->log(Log::ERROR, "Call: {}, {}", entry.fullName, info);
        }
        setPythonError(info);
        return nullptr;
    }

private:
    template <size_t K>
    static PyObject* entry1(PyObject* self, PyObject*)
    {
        return call<K>(self, nullptr, nullptr);
    }
    template <size_t K>
    static PyObject* entry2(PyObject* self, PyObject* args)
    {
        return call<K>(self, args, nullptr);
    }
    template <size_t K>
    static PyObject* entry3(PyObject* self, PyObject* args, PyObject* kwargs)
    {
        return call<K>(self, args, kwargs);
    }

    template <size_t K>
    static PyCFunction entry()
    {
        if constexpr (N == 1)
            return &entry1<K>;
        else if constexpr (N == 2)
            return &entry2<K>;
        else
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry3<K>));
    }

    template <size_t... K>
    static std::array<PyCFunction, maxRows> makeEntries(std::index_sequence<K...>)
    {
        return {entry<K>()...};
    }

    static const std::array<PyCFunction, maxRows>& entries()
    {
        static const std::array<PyCFunction, maxRows> table = makeEntries(std::make_index_sequence<maxRows>());
        return table;
    }
};

} // namespace Py
