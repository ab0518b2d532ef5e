# Cross-builds for 64-bit Windows with mingw-w64 (Debian's -posix compilers,
# which have std::thread). Used for the dependencies and for the project:
#   -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   -DVT_WINDOWS_SYSROOT=<the dependencies' prefix>  (scripts/windows/deps)
#   -DVT_WINDOWS_QT=<Qt for Windows' prefix>          (optional)
# Test programs run under Wine through scripts/windows/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VT_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VT_MINGW}-windres)
set(CMAKE_AR ${VT_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VT_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects re-read this file: hand them our settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VT_WINDOWS_SYSROOT VT_WINDOWS_QT)

set(CMAKE_FIND_ROOT_PATH /usr/${VT_MINGW})
foreach(p IN ITEMS ${VT_WINDOWS_SYSROOT} ${VT_WINDOWS_QT})
  list(APPEND CMAKE_FIND_ROOT_PATH ${p})
  list(APPEND CMAKE_PREFIX_PATH ${p})
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks at the sysroot only, never at the host's libraries.
if(VT_WINDOWS_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} ${VT_WINDOWS_SYSROOT}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# -O2, not -O3: GCC 12's -O3 gives false -Wrestrict warnings in <string>.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")

# No libgcc / libstdc++ DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Qt's tools (moc, rcc, uic) are Debian's host Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run)
# Where Wine finds the DLLs the programs need (Qt's, and mingw's own
# runtime and zlib); the tests hand this to wine-run.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
  OUTPUT_VARIABLE vt_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(vt_gcc_dir ${vt_libgcc} DIRECTORY)
set(VT_WINE_DLL_DIRS /usr/${VT_MINGW}/lib:${vt_gcc_dir})
if(VT_WINDOWS_QT)
  string(PREPEND VT_WINE_DLL_DIRS ${VT_WINDOWS_QT}/bin:)
endif()
