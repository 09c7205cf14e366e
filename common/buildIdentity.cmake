# Writes OUTPUT: a source file holding the branch reference and commit of the
# tree at SOURCE_DIR. Rewritten only when they change, so a build after a new
# commit recompiles one file.
set(reference "unknown")
set(revision "0000000000000000000000000000000000000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} symbolic-ref -q HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(reference "${out}")
  endif()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(revision "${out}")
  endif()
endif()
file(WRITE ${OUTPUT}.tmp
"#include \"common/platform.h\"

namespace tarsin {
const char* GetBuildReference() { return \"${reference}\"; }
const char* GetBuildRevision() { return \"${revision}\"; }
}  // namespace tarsin
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
