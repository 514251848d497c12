# Compiler launcher, linker and warning set shared by every target.
# The cache is shared by every checkout on the machine: paths under the
# checkout are hashed relative to it (CCACHE_BASEDIR) and written into debug
# information and __FILE__ relative to it (-ffile-prefix-map), so a second
# clone of the same commit is served from the first one's compilations. The
# sloppiness lets precompiled headers be cached at all. On a miss, depend
# mode hashes the headers the compiler lists as it compiles instead of
# running the preprocessor first: over a clean sanitizer tree that pass cost
# a sixth of the build's processor time (a batch preprocessed with the shared
# header is megabytes of text).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      CCACHE_DEPEND=1 "${CCACHE_PROGRAM}")
endif()
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
if(NOT PROJECT_BINARY_DIR MATCHES "^${PROJECT_SOURCE_DIR}/")
  add_compile_options("-ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/")
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

# Every target is threaded, and one flag for all keeps the shared precompiled
# headers valid everywhere (-pthread defines _REENTRANT, which they depend on).
add_compile_options(-pthread)
add_link_options(-pthread)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Units take the precompiled header alone: CMake also names its header by
  # an absolute path after -Xclang, which the compiler cache cannot make
  # relative, so no other checkout would ever hit. The header adds nothing
  # the precompiled one does not hold.
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
  # clang 16 implements everything std::expected needs but still reports an
  # older __cpp_concepts value, for which GCC 12's library hides <expected>.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  set(KELM_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
else()
  set(KELM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
      -Wno-missing-field-initializers)
endif()

# Optimised builds take coroutine frames from the plain allocator instead of
# Asio's per-thread cache of them. With the cache, the optimised service
# corrupted its heap within seconds under ingest load, inside that cache,
# whenever its pool ran on more than one thread (a coroutine that suspends on
# one thread resumes on another); with one pool thread, without the cache, and
# in every sanitizer build it never did. Unoptimised builds keep the cache.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING>)

# The sanitizer trees build unoptimised by default: they exist to run the
# tests, whose cost is mostly waiting on peers and sockets, and the optimiser
# was most of their compile time. Line tables are kept for the reports (the
# test programs' own files go without them: cmake/area.cmake).
set(KELM_SANITIZE_OPT "-O0" CACHE STRING "Optimisation flag of the sanitizer builds")

# Libraries are thin archives: they name their objects instead of copying
# them, which halves what the archives cost on disk.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# A sanitizer tree links some 220 programs of several hundred megabytes
# each; the disk, not the compiler, was what ran out. Position-dependent
# programs carry no dynamic relocations and compressed line tables still
# symbolize, which together take a third off every program. zstd rather than
# zlib: the links spend a quarter less processor time compressing, and the
# programs come out slightly smaller still (clang 16's own llvm-symbolizer
# reads them: scripts/sanitizer_tree.sh).
if(KELM_SANITIZE OR KELM_TSAN)
  add_link_options(-Wl,--compress-debug-sections=zstd)
endif()

if(KELM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined ${KELM_SANITIZE_OPT} -g1)
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()

if(KELM_TSAN)
  if(KELM_SANITIZE)
    message(FATAL_ERROR "KELM_TSAN and KELM_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer ${KELM_SANITIZE_OPT} -g1)
  add_link_options(-fsanitize=thread)
endif()

if(KELM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
