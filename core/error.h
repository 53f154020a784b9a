#pragma once
// Errors as values: a routine returns its result or an Error that says what went
// wrong and where (file names, sizes found and needed). Nothing in the library
// prints, throws to its caller or exits; the front ends report what comes back.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace fieldmend {

// What kind of failure an Error is, for the failures a front end can say more about: each
// front end words its own hint for a code (its option, its check box), the flows none.
enum class ErrorCode {
    none,
    implausible_displacement,  // the plausibility guard: displacements over a quarter of the PE size
    readout_time_unit,         // the plausibility guard: a time of acquisition under 1 ms
    readout_time_missing,      // the sidecar gives no readout time and none was given
    output_exists,             // an output that exists and was not to be replaced
    calibration_axis,          // a calibration for another phase-encode axis than its own
    field_units_unknown,       // a field map whose units nothing gives
    field_map_coverage,        // the plausibility guard: a field map that leaves part of the object uncovered
    implausible_calibration,   // the plausibility guard: eddy-current planes no scanner's gradients make
    readout_time_range,        // a readout time outside what echo-planar images have (pepolar)
};

// One or more lines, the innermost cause first; each caller that adds context
// appends its own line, as the console showed them before.
struct Error {
    std::string message;
    ErrorCode code = ErrorCode::none;  // kept through every line of context

    Error() = default;
    explicit Error(std::string text, ErrorCode kind = ErrorCode::none) : message(std::move(text)), code(kind) {}

    // Appends a line of context (the caller's more general view of the failure).
    Error& context(const std::string& line) {
        if (!message.empty() && message.back() != '\n') message += '\n';
        message += line;
        return *this;
    }
    Error with_context(const std::string& line) const {
        Error e = *this;
        e.context(line);
        return e;
    }
};

// A value or an Error.
template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

// Success, or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    static Status success() { return {}; }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

// printf-style formatting into a std::string, for messages with sizes and names.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fieldmend
