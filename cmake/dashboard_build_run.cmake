# Run by the build (cmake -P): builds the dashboard in WEB_DIR again when one
# of its sources is newer than its last build, then touches STAMP. Without
# this a binary built after an edit of web/src embedded the old dashboard.
# Builds of several trees share web/dist, so the build holds a lock on it.
file(GLOB_RECURSE sources "${WEB_DIR}/src/*" "${WEB_DIR}/public/*")
list(APPEND sources "${WEB_DIR}/index.html" "${WEB_DIR}/vite.config.ts" "${WEB_DIR}/tsconfig.json"
  "${WEB_DIR}/package.json" "${WEB_DIR}/package-lock.json")
set(built "${WEB_DIR}/dist/index.html")
set(stale FALSE)
foreach(source IN LISTS sources)
  if(EXISTS "${source}" AND "${source}" IS_NEWER_THAN "${built}")
    set(stale TRUE)
    break()
  endif()
endforeach()
if(stale)
  if(NOT EXISTS "${WEB_DIR}/node_modules")
    message(FATAL_ERROR "web/ changed since the dashboard was built, and its packages are not installed: "
      "run scripts/install-deps.sh, or `npm ci && npm run build` in web/.")
  endif()
  message(STATUS "Building the dashboard again: web/ changed since its last build")
  execute_process(COMMAND flock "${WEB_DIR}/dist.lock" "${NPM}" run --silent build
    WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE built_rc)
  if(NOT built_rc EQUAL 0)
    message(FATAL_ERROR "the dashboard build in web/ failed (exit ${built_rc})")
  endif()
endif()
file(TOUCH "${STAMP}")
