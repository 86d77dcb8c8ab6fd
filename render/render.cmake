# Render library: chunk meshing, the world renderer and sky and far terrain
# (render/). Its CPU parts carry no device headers, so the tests, benches and
# fuzz targets under render/ link it headless; the client links it too.
file(GLOB_RECURSE RENDER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/render/*.cpp)
# The renderer's device and session side calls into the client's graphics and
# session, so it joins the client library instead (cmake/graphics.cmake).
list(FILTER RENDER_SOURCES EXCLUDE REGEX
    "/render/world/(renderer|camera|camera_fluid|msaa|r_shader|r_frame|r_dimension|r_session[a-z_]*|r_wx[a-z_]*|r_fog[a-z_]*|r_lod[a-z_]*|[a-z_]*_standin)\\.cpp$")
list(FILTER RENDER_SOURCES EXCLUDE REGEX "/render/world/(r_pipeline|r_textures|r_materials_build|r_slots|r_passes_|r_post|r_sky|r_bloom|r_fluid)[a-z_]*\\.cpp$")
# Sun shadows, outlines and overlays, and wires record device commands.
list(FILTER RENDER_SOURCES EXCLUDE REGEX "/render/world/(r_shadow|r_outline|r_overlay|r_wires)[a-z_]*\\.cpp$")
# Clouds and sun shafts record device commands.
list(FILTER RENDER_SOURCES EXCLUDE REGEX "/render/world/(r_clouds|r_volumetric)[a-z_]*\\.cpp$")
# Item, remote-player and preview drawing; their arithmetic stays here.
list(FILTER RENDER_SOURCES EXCLUDE REGEX "/render/world/(r_items|r_preview)\\.cpp$")
# Weather passes and celestial bodies own device objects.
list(FILTER RENDER_SOURCES EXCLUDE REGEX "/render/world/(r_weather|r_celestials)\\.cpp$")
add_library(maplorn_render ${MAPLORN_LIB_KIND} ${RENDER_SOURCES})
target_link_libraries(maplorn_render PUBLIC maplorn_engine)

# Runs when the top folder is done, so it sees the targets made after this file.
function(_maplorn_render_link)
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
        get_target_property(sources ${t} SOURCES)
        if(t STREQUAL "maplorn_client")
            target_link_libraries(${t} PUBLIC maplorn_render)
        elseif(sources MATCHES "/tests/render/world/|/bench/render/(shader|frame_cpu|upload|wires|preview|lod_update|sky_effects|gpu_zones)_bench")
            target_link_libraries(${t} PRIVATE maplorn_client)
            # Windowed tests drive the real programs.
            if(sources MATCHES "_windowed_test\\.cpp")
                add_dependencies(${t} maplorn server)
            endif()
            if(sources MATCHES "/bench/")
                target_compile_definitions(${t} PRIVATE MAPLORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
            endif()
            # Benches that open a window bring up their own X screen when
            # there is none.
            if(sources MATCHES "/bench/render/(gpu_zones|upload|preview|sky_effects)_bench")
                target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/xvfb_display.cpp)
            endif()
        elseif(sources MATCHES "/(tests|bench)/render/|/tests/fuzz/(model|lod)_[a-z_]*_fuzz\\.cpp")
            target_link_libraries(${t} PRIVATE maplorn_render)
        endif()
    endforeach()
endfunction()
cmake_language(DEFER CALL _maplorn_render_link)
