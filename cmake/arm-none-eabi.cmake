# Cross toolchain for the STM32F103 (Cortex-M3): Debian's gcc-arm-none-eabi with
# newlib (nano) and its libstdc++. Used by the arm preset.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TREKBOX_ARM_PREFIX arm-none-eabi-)
find_program(CMAKE_C_COMPILER ${TREKBOX_ARM_PREFIX}gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${TREKBOX_ARM_PREFIX}g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_OBJCOPY ${TREKBOX_ARM_PREFIX}objcopy REQUIRED)
find_program(CMAKE_SIZE ${TREKBOX_ARM_PREFIX}size REQUIRED)

# A bare-metal compiler cannot link a test program without our start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(TREKBOX_ARM_CPU_FLAGS "-mcpu=cortex-m3 -mthumb")
set(CMAKE_C_FLAGS_INIT "${TREKBOX_ARM_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TREKBOX_ARM_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${TREKBOX_ARM_CPU_FLAGS}")
# newlib-nano, our own start-up code instead of the C library's crt0.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TREKBOX_ARM_CPU_FLAGS} --specs=nano.specs -nostartfiles")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
