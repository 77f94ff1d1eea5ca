# Checks the six deployment values and writes deploy_config.h from them.
# deploy.cmake includes it at configure time; it also runs alone, so that its
# refusals can be tried without a configure:
#   cmake -DUPDATER_SERVER_ADDRESS=... (all six) -DDEPLOY_CONFIG_OUT=file -P deploy_settings.cmake
#
# Numbers are read as decimal and written to the header without leading
# zeros: there C++ would read 010 as octal 8. Each value must lie in the range
# that the README gives for it; anything else stops the configure.

function(deploy_refuse setting rule)
  message(FATAL_ERROR "${setting} is \"${${setting}}\": it must be ${rule}")
endfunction()

# The decimal whole number `text` without leading zeros in `out`, when it lies
# in low..high; else the configure stops with `rule`.
function(deploy_decimal setting text low high rule out)
  if(NOT text MATCHES "^(-?)0*([0-9]+)$")
    deploy_refuse(${setting} "${rule}")
  endif()
  set(sign "${CMAKE_MATCH_1}")
  set(digits "${CMAKE_MATCH_2}")
  if(digits STREQUAL "0")
    set(sign "")
  endif()
  string(LENGTH "${digits}" length)
  # if() compares as double: exact for ten digits and fewer.
  if(length GREATER 10 OR "${sign}${digits}" LESS low OR "${sign}${digits}" GREATER high)
    deploy_refuse(${setting} "${rule}")
  endif()
  set(${out} "${sign}${digits}" PARENT_SCOPE)
endfunction()

set(address_rule "a dotted IPv4 address of four decimal octets 0 to 255")
if(NOT UPDATER_SERVER_ADDRESS MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  deploy_refuse(UPDATER_SERVER_ADDRESS "${address_rule}")
endif()
set(octets ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
set(i 0)
foreach(octet IN LISTS octets)
  math(EXPR i "${i} + 1")
  deploy_decimal(UPDATER_SERVER_ADDRESS "${octet}" 0 255 "${address_rule}" UPDATER_OCTET${i})
endforeach()

deploy_decimal(UPDATER_SERVER_PORT "${UPDATER_SERVER_PORT}" 1 65535 "a TCP port, 1 to 65535" DEPLOY_PORT_TEXT)

if(NOT UPDATER_PASSWORD_PREFIX MATCHES "^[A-Za-z][A-Za-z]$")
  deploy_refuse(UPDATER_PASSWORD_PREFIX "two ASCII letters")
endif()

deploy_decimal(UPDATER_PASSWORD_SEED "${UPDATER_PASSWORD_SEED}" -2147483648 2147483647
  "a signed 32-bit whole number, -2147483648 to 2147483647" DEPLOY_SEED_TEXT)

# The scale becomes a float literal. Its magnitude must stay below 2^63 once
# rounded to single precision (else the x87 store of the product can fail):
# the largest float below 2^63 is 2^63 - 2^39, and from the midpoint 2^63 -
# 2^38 on a value rounds up to 2^63 (the tie goes to the even 2^63). if()
# compares as double, which holds the bound exactly, so no value at or above
# it passes.
set(scale_rule "a decimal number of magnitude below 9223371761976868864 (2^63 - 2^38, which rounds to 2^63 as a float)")
if(NOT UPDATER_SINE_SCALE MATCHES "^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$")
  deploy_refuse(UPDATER_SINE_SCALE "${scale_rule}")
endif()
string(REGEX REPLACE "^[+-]" "" magnitude "${UPDATER_SINE_SCALE}")
if(NOT magnitude LESS 9223371761976868864)
  deploy_refuse(UPDATER_SINE_SCALE "${scale_rule}")
endif()
set(DEPLOY_SCALE_TEXT "${UPDATER_SINE_SCALE}")
if(DEPLOY_SCALE_TEXT MATCHES "^[+-]?[0-9]+$")
  string(APPEND DEPLOY_SCALE_TEXT ".0")  # 12f is no literal; 12.0f is
endif()

if(NOT UPDATER_FIXED_WORD MATCHES "^[a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z]$")
  deploy_refuse(UPDATER_FIXED_WORD "eight lower-case ASCII letters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/deploy_config.h.in ${DEPLOY_CONFIG_OUT} @ONLY)
