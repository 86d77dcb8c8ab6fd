# The windowed client's platform: the SDL2 window, Vulkan through volk (loaded
# at run time, never linked), Dear ImGui's core and SDL2 backend, GLSL compiled
# at run time, stb for images, and the interface fonts copied into the client's
# asset folder. The user interface and world renderer rooms join the client library.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
find_package(glslang REQUIRED CONFIG)
find_file(MAPLORN_VOLK_SOURCE volk.c PATHS /usr/include REQUIRED)

file(GLOB MAPLORN_ROOM_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/ui/*.cpp
    ${CMAKE_SOURCE_DIR}/audio/*.cpp
    ${CMAKE_SOURCE_DIR}/render/world/*.cpp)
# What the headless render library already holds is not built twice.
list(REMOVE_ITEM MAPLORN_ROOM_SOURCES ${RENDER_SOURCES})
target_sources(maplorn_client PRIVATE ${MAPLORN_ROOM_SOURCES} ${MAPLORN_VOLK_SOURCE})
set_source_files_properties(${MAPLORN_VOLK_SOURCE} PROPERTIES LANGUAGE C COMPILE_OPTIONS -w)
# Every Vulkan entry point is volk's run-time pointer; no prototype may bind to
# a loader symbol, which is also why the packaged ImGui Vulkan backend is never used.
target_compile_definitions(maplorn_client PUBLIC VK_NO_PROTOTYPES)
target_link_libraries(maplorn_client PUBLIC PkgConfig::SDL2 PkgConfig::IMGUI PkgConfig::STB
    glslang::glslang glslang::SPIRV glslang::glslang-default-resource-limits)

# DejaVu faces from fonts-dejavu-core become the four interface font assets.
set(MAPLORN_FONT_DIR ${MAPLORN_BASE_CLIENT_ASSETS}/base/fonts)
set(MAPLORN_FONT_OUTPUTS)
foreach(pair "DejaVuSans.ttf=ui.ttf" "DejaVuSans-Bold.ttf=ui-bold.ttf"
        "DejaVuSansMono.ttf=monospace.ttf" "DejaVuSansMono-Bold.ttf=monospace-bold.ttf")
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 from)
    list(GET parts 1 to)
    add_custom_command(OUTPUT ${MAPLORN_FONT_DIR}/${to}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${MAPLORN_FONT_DIR}
        COMMAND ${CMAKE_COMMAND} -E copy /usr/share/fonts/truetype/dejavu/${from} ${MAPLORN_FONT_DIR}/${to}
        DEPENDS /usr/share/fonts/truetype/dejavu/${from}
        COMMENT "Interface font ${to}")
    list(APPEND MAPLORN_FONT_OUTPUTS ${MAPLORN_FONT_DIR}/${to})
endforeach()
add_custom_target(maplorn_fonts DEPENDS ${MAPLORN_FONT_OUTPUTS})
add_dependencies(maplorn maplorn_fonts)

# glslang is built without RTTI; the sanitizer's vptr check would need its typeinfo.
set_source_files_properties(${CMAKE_SOURCE_DIR}/render/world/r_shader.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=vptr)
