// Makes COUNT dlopen calls with NAME, for counting instructions under
// callgrind with the interposer and next_stub preloaded.
#include <dlfcn.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* name = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    for (long i = 0; i < count; ++i)
        if (dlopen(name, RTLD_NOW | RTLD_GLOBAL) == nullptr) return 1;
    return 0;
}
