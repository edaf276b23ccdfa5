# The firmware's own modules and our peripheral library: compiled unchanged for
# the real chip (arm preset) and for the simulated chip (host preset).
file(GLOB TREKBOX_FIRMWARE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
file(GLOB TREKBOX_PERIPH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/periph/*.cpp)

# The device header, our peripheral library's headers and the vector list. They
# include trekbox_target.h, which each chip supplies: link its target too
# (simchip_core on the host, the arm build's own on the STM32F103).
add_library(trekbox_platform_headers INTERFACE)
target_include_directories(trekbox_platform_headers INTERFACE ${CMAKE_SOURCE_DIR}/platform/include)

# The firmware's headers (main.h, the display driver, the handlers), for the
# firmware itself and for whatever reads it from outside.
add_library(trekbox_firmware_headers INTERFACE)
target_include_directories(trekbox_firmware_headers INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(trekbox_firmware_headers INTERFACE trekbox_platform_headers)
