# Cross build for 64-bit ARM Linux (Debian multiarch: libraries of architecture arm64 installed
# beside the host's, e.g. qtbase5-dev:arm64). Tests run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers and libraries of the target come from the multiarch folders of the host system;
# programs (moc, rcc, pkg-config) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# binfmt is not registered on the build machines: call qemu explicitly.
# The arm64 libraries are Debian multiarch packages beside the host's: "-L /" makes the guest loader
# and libc come from the same libc6:arm64 build (the cross toolchain's libc under /usr/aarch64-linux-gnu
# is another build, and mixing the two hangs thread creation).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
