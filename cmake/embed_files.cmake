# Writes a C++ source file that holds the bytes of some files as
# std::string_view constants, so that a binary serves them without reading
# anything at run time. Run as a script:
#   cmake -DOUTPUT=out.cpp -DHEADER=name.hpp -DNAMESPACE=ns
#         -DFILES=kFirst=/path/a|kSecond=/path/b -P embed_files.cmake
# HEADER declares the constants (extern const std::string_view kFirst; ...).
# wexfill_embed_files() below sets up the build step.

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" embedded "${FILES}")
  set(text "// Generated from the files named below by cmake/embed_files.cmake: edit those.\n")
  string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
  foreach(entry IN LISTS embedded)
    string(FIND "${entry}" "=" equals)
    string(SUBSTRING "${entry}" 0 ${equals} name)
    math(EXPR from "${equals} + 1")
    string(SUBSTRING "${entry}" ${from} -1 file)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    cmake_path(GET file FILENAME shown)
    string(APPEND text "\n// ${shown}\nconst std::string_view ${name}{\n")
    # Every byte as a \xNN escape, 32 to a line; a hex escape ends at the
    # next backslash, so no byte runs into the next.
    set(at 0)
    while(at LESS digits)
      string(SUBSTRING "${hex}" ${at} 64 line)
      string(REGEX REPLACE "(..)" "\\\\x\\1" line "${line}")
      string(APPEND text "    \"${line}\"\n")
      math(EXPR at "${at} + 64")
    endwhile()
    string(APPEND text "    \"\", ${size}};\n")
  endforeach()
  string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
  file(WRITE "${OUTPUT}" "${text}")
  return()
endif()

set(WEXFILL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# wexfill_embed_files(OUTPUT out.cpp HEADER name.hpp NAMESPACE ns
#                     FILES kFirst path/a kSecond path/b ...)
# Generates OUTPUT (a source to add to a target) from the files, again
# whenever one of them changes. Relative paths are taken from the current
# source directory.
function(wexfill_embed_files)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;HEADER;NAMESPACE" "FILES")
  set(pairs "")
  set(depends "")
  while(arg_FILES)
    list(POP_FRONT arg_FILES name file)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND pairs "${name}=${file}")
    list(APPEND depends ${file})
  endwhile()
  list(JOIN pairs "|" pairs)
  add_custom_command(OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${arg_OUTPUT} -DHEADER=${arg_HEADER} -DNAMESPACE=${arg_NAMESPACE}
            -DFILES=${pairs} -P ${WEXFILL_EMBED_SCRIPT}
    DEPENDS ${depends} ${WEXFILL_EMBED_SCRIPT}
    COMMENT "Embedding ${arg_HEADER}'s files"
    VERBATIM)
endfunction()
