# Run by ctest (through the test folder's TEST_INCLUDE_FILES) before the tests
# start: lists the cases of a test program and declares one ctest test per
# value of its parameterised suites, running that value's cases in one
# process. A program whose fixture starts its servers once per run then
# starts each of them once, not once per case.
#
# Expects: program (the test program), label, skip_mark (a regular
# expression: output matching it marks the group skipped).

execute_process(COMMAND "${program}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed ERROR_VARIABLE errors
                TIMEOUT 60)
if(NOT listed EQUAL 0)
  # Declared so that the failure shows in the results instead of tests going missing.
  get_filename_component(program_name "${program}" NAME)
  add_test("${program_name}_NOT_LISTED" "${program}" --gtest_list_tests)
  set_tests_properties("${program_name}_NOT_LISTED" PROPERTIES LABELS "${label}")
  return()
endif()

# The listing: a suite per line ("Suite."), then its cases indented
# ("  Case/Value  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(groups "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*\\.)")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ #]+)")
    set(case "${CMAKE_MATCH_1}")
    # The group: the suite and the case's parameter value (a plain case is a group of its own).
    if(case MATCHES "/([^/]+)$")
      set(group "${suite}*/${CMAKE_MATCH_1}")
    else()
      set(group "${suite}${case}")
    endif()
    string(MAKE_C_IDENTIFIER "${group}" key)
    if(NOT DEFINED "filter_${key}")
      list(APPEND groups "${group}")
      set("filter_${key}" "${suite}${case}")
    else()
      set("filter_${key}" "${filter_${key}}:${suite}${case}")
    endif()
  endif()
endforeach()

foreach(group IN LISTS groups)
  string(MAKE_C_IDENTIFIER "${group}" key)
  add_test("${group}" "${program}" "--gtest_filter=${filter_${key}}")
  set_tests_properties("${group}" PROPERTIES LABELS "${label}")
  if(NOT skip_mark STREQUAL "")
    set_tests_properties("${group}" PROPERTIES SKIP_REGULAR_EXPRESSION "${skip_mark}")
  endif()
endforeach()
