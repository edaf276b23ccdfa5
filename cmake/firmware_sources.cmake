# The firmware's own modules and our peripheral library: compiled unchanged for
# the real chip (arm preset) and for the simulated chip (host preset).
file(GLOB TREKBOX_FIRMWARE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
file(GLOB TREKBOX_PERIPH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/periph/*.cpp)
set(TREKBOX_FIRMWARE_INCLUDES ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform/include)
