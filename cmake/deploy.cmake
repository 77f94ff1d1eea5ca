# Deployment values: one set for all five updaters. The defaults point at the
# local stand-in server (tools/tds_server.py); a real deployment passes its own
# with -D at configure time. They reach the code only through the generated
# deploy_config.h in the build folder.
set(UPDATER_SERVER_ADDRESS "127.0.0.1" CACHE STRING "IPv4 address of the database server")
set(UPDATER_SERVER_PORT "14330" CACHE STRING "TCP port of the database server")
set(UPDATER_PASSWORD_PREFIX "Qz" CACHE STRING "Two ASCII letters that start the password")
set(UPDATER_PASSWORD_SEED "271828" CACHE STRING "Signed 32-bit seed of the password digits")
set(UPDATER_SINE_SCALE "1.0e12" CACHE STRING "Single-precision scale of the sine (|scale| < 2^63)")
set(UPDATER_FIXED_WORD "dalgalar" CACHE STRING "Eight lower-case ASCII letters: the digits of seed -1")

set(DEPLOY_CONFIG_OUT ${CMAKE_BINARY_DIR}/generated/deploy_config.h)
include(${CMAKE_CURRENT_LIST_DIR}/deploy_settings.cmake)
