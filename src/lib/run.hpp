#pragma once

namespace lib {

// The whole life of the process: configuration, the application context, the window and the event
// loop. Never returns; the process ends in the quit sequence or through a fatal start-up error.
[[noreturn]] void run(int argc, char** argv);

}  // namespace lib
