#pragma once

#include <stdexcept>

namespace sorvane {

/// A 2xx answer of a service whose body does not have the expected shape (not JSON, not an
/// object, a required member missing or of the wrong type). The message names what was wrong and
/// never quotes the body.
class ResponseDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace sorvane
