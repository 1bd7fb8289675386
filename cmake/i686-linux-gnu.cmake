# The 32-bit x86 build with the host's multilib compilers (Debian's
# g++-multilib, installed by scripts/install-deps.sh):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake ...
# Its programs run on an x86_64 kernel too, so its tests run as usual.
# (C is for GoogleTest's own project, which the 32-bit tree builds.)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -march=i686")
set(CMAKE_CXX_FLAGS_INIT "-m32 -march=i686")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
