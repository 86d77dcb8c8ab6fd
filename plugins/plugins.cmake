# The two plug-in libraries, libscope (debug) and libplain (vanilla). Each is a
# module that links nothing of the programs: engine, UI and renderer headers
# only, and the hosts' own LuaJIT. Built into <build>/plugins/<name>/ with its
# asset folders beside it, the layout both programs load from.
function(maplorn_plugin target output folder)
    add_library(${target} MODULE ${ARGN})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${output}
        PREFIX "lib"
        SUFFIX ".so"
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins/${folder})
    target_include_directories(${target} SYSTEM PRIVATE
        ${CMAKE_SOURCE_DIR}
        $<TARGET_PROPERTY:maplorn_engine,INTERFACE_INCLUDE_DIRECTORIES>
        $<TARGET_PROPERTY:PkgConfig::LUAJIT,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:maplorn_engine,INTERFACE_COMPILE_DEFINITIONS>)
    target_link_libraries(${target} PRIVATE PkgConfig::LUAJIT)
    # Only the entry point leaves the library.
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    # The asset folders are copied on every build, so an edited asset is never stale.
    set(copies)
    foreach(assets ${PLUGIN_ASSET_FOLDERS})
        list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/plugins/${folder}/${assets}
                           ${CMAKE_BINARY_DIR}/plugins/${folder}/${assets})
    endforeach()
    add_custom_target(${target}_assets ${copies})
    add_dependencies(${target} ${target}_assets)
endfunction()

set(PLUGIN_ASSET_FOLDERS assets)
maplorn_plugin(plugin_scope scope debug
    ${CMAKE_SOURCE_DIR}/plugins/debug/main.cpp
    ${CMAKE_SOURCE_DIR}/plugins/debug/overlay.cpp)
set(PLUGIN_ASSET_FOLDERS assets client_assets)
maplorn_plugin(plugin_plain plain vanilla
    ${CMAKE_SOURCE_DIR}/plugins/vanilla/main.cpp
    ${CMAKE_SOURCE_DIR}/plugins/vanilla/flame.cpp)
# libplain's folders carry the base content, the interface fonts included.
add_dependencies(plugin_plain_assets maplorn_fonts)
add_custom_target(plugins DEPENDS plugin_scope plugin_plain)
add_dependencies(maplorn plugins)
add_dependencies(server plugins)

# The plug-in bench loads both libraries; its target is made after this file.
function(maplorn_plugins_bench_link)
    if(TARGET plugins_bench)
        add_dependencies(plugins_bench plugins)
    endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL maplorn_plugins_bench_link)
