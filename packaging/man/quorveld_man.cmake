# Writes quorveld's manual page: the template, with the options that the
# built server itself lists in --help.
#   cmake -DQUORVELD=PROGRAM -DTEMPLATE=quorveld.1.in -DVERSION=V -DOUT=FILE -P quorveld_man.cmake
execute_process(COMMAND ${QUORVELD} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${QUORVELD} --help failed")
endif()
string(REGEX REPLACE ".*\nOptions:\n" "" help "${help}")
string(REGEX REPLACE "\n\n.*" "" help "${help}")
string(REPLACE "\n                              " "   " help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(options "")
foreach(line IN LISTS lines)
  # "  --socket PATH               listen at PATH (default: ...)": the term,
  # two spaces or more, the description; CLI11's ":TYPE" checks go.
  if(NOT line MATCHES "^  ([^ ].*[^ ])   *([^ ].*)$")
    continue()
  endif()
  set(term "${CMAKE_MATCH_1}")
  set(text "${CMAKE_MATCH_2}")
  string(REGEX REPLACE ":[^ ]*$" "" term "${term}")
  string(REPLACE "," ", " term "${term}")
  # The default socket is the one of the environment at hand.
  string(REGEX REPLACE "\\(default: /[^)]*\\)" "(default: the usual socket, see FILES)" text "${text}")
  string(REGEX REPLACE "(-[-a-z]+)" "\\\\fB\\1\\\\fR" term "${term}")
  string(REGEX REPLACE " ([A-Z]+)$" " \\\\fI\\1\\\\fR" term "${term}")
  string(REPLACE "-" "\\-" term "${term}")
  string(REPLACE "-" "\\-" text "${text}")
  string(APPEND options ".TP\n${term}\n${text}\n")
endforeach()
string(STRIP "${options}" OPTIONS)
configure_file(${TEMPLATE} ${OUT} @ONLY)
