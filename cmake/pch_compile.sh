#!/bin/sh
# Compiler launcher of the shared precompiled headers (clang). clang writes
# every path it reads, and the working directory for its built-in buffers,
# into the header as absolute paths, which would make the header of each
# checkout differ and every unit that uses it miss the compiler cache in the
# next clone. Paths under the build folder (the working directory) are given
# relative instead, and clang resolves them through /proc/self/cwd, so the
# header names the same paths in every checkout and finds each checkout's own
# files when it is read back.
real=$(pwd -P)
for arg do
  shift
  case $arg in
    "$PWD"/*) arg=${arg#"$PWD"/} ;;
    "$real"/*) arg=${arg#"$real"/} ;;
  esac
  set -- "$@" "$arg"
done
exec "$@" -working-directory=/proc/self/cwd
