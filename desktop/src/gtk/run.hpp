#pragma once
// The program's start-up: logging, the background flag, the facilities, the shell and its
// event loop. Never returns.

namespace vesk::desktop {

[[noreturn]] void run(int argc, char** argv);

}  // namespace vesk::desktop
