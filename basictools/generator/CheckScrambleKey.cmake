# The key text of the scrambled constants must be exactly what UnscrambleText reads: 19 printable
# ASCII characters, a date followed directly by a time of day ("Dec 15 202603:25:00"). Any other
# key is refused at configure time.
#
# include() it and call updater_check_scramble_key("${UPDATER_SCRAMBLE_KEY}"), or check a key alone:
#   cmake "-DUPDATER_SCRAMBLE_KEY=<key>" -P CheckScrambleKey.cmake

function(updater_check_scramble_key key)
  set(example "a date followed directly by a time of day, e.g. \"Dec 15 202603:25:00\"")
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 19)
    message(FATAL_ERROR "UPDATER_SCRAMBLE_KEY has ${key_length} bytes; it must have exactly 19 characters "
                        "(${example})")
  endif()
  # Printable ASCII only: a control character or a multi-byte character is no date and time text.
  if(NOT "${key}" MATCHES "^[ -~]+$")
    message(FATAL_ERROR "UPDATER_SCRAMBLE_KEY holds a byte that is not a printable ASCII character; it must be "
                        "19 such characters (${example})")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED UPDATER_SCRAMBLE_KEY)
    message(FATAL_ERROR "UPDATER_SCRAMBLE_KEY is not set")
  endif()
  updater_check_scramble_key("${UPDATER_SCRAMBLE_KEY}")
endif()
