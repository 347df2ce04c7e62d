# Read by OpenAL Soft's CMake project when windows/build-dependencies cross-builds it
# (CMAKE_PROJECT_OpenAL_INCLUDE): the standard and Windows headers that most of its files
# include, compiled once instead of in every file, which halves the time of its build.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_precompile_headers OpenAL PRIVATE
    <algorithm> <array> <atomic> <cmath> <cstddef> <cstdint> <cstring> <functional> <memory> <mutex>
    <optional> <string> <string_view> <utility> <variant> <vector> <windows.h> <fmt/core.h>)
