# Configure-time check of the trusted package keys (UPDATE_TRUSTED_KEYS): every entry must be
# a file holding an Ed25519 public key in PEM, as `openssl pkey -pubout` writes it, whose point
# libsodium accepts. A key that no signature can match would lock every device built with it
# out of its updates, so any other entry fails the configure step with the reason and the
# commands that make the right key.
#
#   include(cmake/TrustedKeys.cmake)
#   update_check_trusted_keys("${UPDATE_TRUSTED_KEYS}")
#
# Needs openssl, and libsodium's headers and static library (SODIUM_INCLUDE_DIRS and
# UPDATE_SODIUM_STATIC) for the point check, a small program built and run here (through
# CMAKE_CROSSCOMPILING_EMULATOR in a cross build).

set(UPDATE_KEY_HOWTO [=[
Make an Ed25519 key pair and name its public half:
  openssl genpkey -algorithm ed25519 -out release.pem
  openssl pkey -in release.pem -pubout -out release.pub.pem
  cmake ... -DUPDATE_TRUSTED_KEYS="/keys/release.pub.pem;/keys/backup.pub.pem"]=])

# The point check: a program of libsodium's crypto_core_ed25519_is_valid_point, built once.
function(_update_key_point_checker out_var)
  if(DEFINED CACHE{UPDATE_KEY_POINT_CHECKER} AND EXISTS "${UPDATE_KEY_POINT_CHECKER}")
    set(${out_var} "${UPDATE_KEY_POINT_CHECKER}" PARENT_SCOPE)
    return()
  endif()
  set(bin ${CMAKE_BINARY_DIR}/CMakeFiles/update_key_point)
  try_compile(ok ${bin}/build SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/key_point.c
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${SODIUM_INCLUDE_DIRS}"
    LINK_LIBRARIES ${UPDATE_SODIUM_STATIC}
    COPY_FILE ${bin}/key_point
    OUTPUT_VARIABLE log)
  if(NOT ok)
    message(FATAL_ERROR "UPDATE_TRUSTED_KEYS: cannot build the key check (libsodium):\n${log}")
  endif()
  set(UPDATE_KEY_POINT_CHECKER ${bin}/key_point CACHE INTERNAL "Ed25519 point check of the trusted keys")
  set(${out_var} ${bin}/key_point PARENT_SCOPE)
endfunction()

# Sets reason_var to why the entry is no usable key ("" when it is one).
function(update_check_trusted_key entry reason_var)
  set(reason "")
  if(NOT EXISTS "${entry}")
    if(entry MATCHES ",")
      set(reason "no such file; a list separates its files with \";\", not \",\"")
    else()
      set(reason "no such file")
    endif()
  elseif(IS_DIRECTORY "${entry}")
    set(reason "a directory, not a key file")
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E cat "${entry}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      string(STRIP "${err}" err)
      set(reason "cannot be read (${err})")
    endif()
  endif()
  if(reason STREQUAL "")
    file(READ "${entry}" text)
    if(text MATCHES "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----")
      set(reason "holds a private key, which never goes into a build; build in its public half: openssl pkey -in ${entry} -pubout -out public.pem")
    elseif(NOT text MATCHES "-----BEGIN PUBLIC KEY-----")
      if(text MATCHES "-----BEGIN RSA PUBLIC KEY-----")
        set(reason "an RSA public key (PKCS#1), not an Ed25519 one")
      elseif(text MATCHES "^ssh-")
        set(reason "an OpenSSH public key, not a PEM one")
      else()
        set(reason "holds no PEM public key (-----BEGIN PUBLIC KEY-----)")
      endif()
    elseif(NOT text MATCHES "-----BEGIN PUBLIC KEY-----[A-Za-z0-9+/=\r\n]+-----END PUBLIC KEY-----")
      set(reason "the PEM block holds other characters than base64 and line ends")
    endif()
  endif()
  if(reason STREQUAL "")
    set(der ${CMAKE_BINARY_DIR}/CMakeFiles/update_key.der)
    file(REMOVE ${der})
    execute_process(COMMAND ${UPDATE_OPENSSL} pkey -pubin -in "${entry}" -outform DER -out ${der}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${der})
      string(REGEX REPLACE "\n.*" "" err "${err}")
      set(reason "openssl cannot read the key (${err})")
    else()
      file(READ ${der} hex HEX)
      file(REMOVE ${der})
      string(LENGTH "${hex}" hex_len)
      if(hex_len EQUAL 88 AND hex MATCHES "^302a300506032b6570032100([0-9a-f]+)$")
        set(point ${CMAKE_MATCH_1})
        _update_key_point_checker(checker)
        execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${checker} ${point}
          RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
        string(STRIP "${out}" out)
        if(NOT rc EQUAL 0)
          set(reason "an Ed25519 key whose point no signature can match: ${out}")
        endif()
      elseif(hex MATCHES "06092a864886f70d010101")
        set(reason "an RSA public key, not an Ed25519 one")
      elseif(hex MATCHES "06072a8648ce3d0201")
        set(reason "an EC public key, not an Ed25519 one")
      elseif(hex MATCHES "06032b6571")
        set(reason "an Ed448 public key, not an Ed25519 one")
      elseif(hex MATCHES "06032b656[ef]")
        set(reason "an X25519 or X448 key (key agreement), not an Ed25519 signing key")
      else()
        set(reason "not an Ed25519 public key")
      endif()
    endif()
  endif()
  set(${reason_var} "${reason}" PARENT_SCOPE)
endfunction()

# Checks every entry (relative paths from the source directory) and fails the configure step
# naming each bad one. The key files become configure dependencies: a changed key is checked
# again before it is built in.
function(update_check_trusted_keys keys)
  if(NOT UPDATE_OPENSSL)
    find_program(UPDATE_OPENSSL NAMES openssl)
    if(NOT UPDATE_OPENSSL)
      message(FATAL_ERROR "UPDATE_TRUSTED_KEYS: openssl is needed to check the keys (apt-get install openssl)")
    endif()
  endif()
  set(errors "")
  foreach(entry IN LISTS keys)
    if(entry STREQUAL "")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH entry BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE path)
    update_check_trusted_key("${path}" reason)
    if(reason STREQUAL "")
      set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    else()
      string(APPEND errors "UPDATE_TRUSTED_KEYS: ${entry}: ${reason}.\n")
    endif()
  endforeach()
  if(NOT errors STREQUAL "")
    message(FATAL_ERROR "${errors}${UPDATE_KEY_HOWTO}")
  endif()
endfunction()
