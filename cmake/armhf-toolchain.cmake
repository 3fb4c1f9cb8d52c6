# Cross build for the board's architecture: Debian's arm-linux-gnueabihf compiler with the
# armhf -dev packages installed through multiarch. Test binaries run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPDATE_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UPDATE_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATE_ARMHF_TRIPLE}-g++)

# Multiarch: armhf headers live in /usr/include/<triple> next to the common ones, libraries in
# /usr/lib/<triple>; search only there for libraries and packages, keep programs from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATE_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATE_ARMHF_TRIPLE} /usr/lib/${UPDATE_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for armhf.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATE_ARMHF_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config CACHE FILEPATH "pkg-config")

# qemu-user runs the armhf loader as the program, with the armhf library directory. (With
# qemu's "-L /usr/arm-linux-gnueabihf" sysroot prefix instead, qemu 7.2 crashes every child a
# dynamically linked program fork()s, which the namespace and runner tests do.)
set(UPDATE_ARMHF_SYSROOT /usr/${UPDATE_ARMHF_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/qemu-arm-static;${UPDATE_ARMHF_SYSROOT}/lib/ld-linux-armhf.so.3;--library-path;${UPDATE_ARMHF_SYSROOT}/lib)
