#pragma once

namespace platform::http {

// The request methods the program sends.
enum class Method { get, post, put, delete_ };

}  // namespace platform::http
