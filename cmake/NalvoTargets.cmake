# The JUCE modules are compiled once into nalvo_juce; every library of ours, the
# plug-in, the tests and the benchmarks link it, so module objects exist once.

set(NALVO_JUCE_CONFIG
    JUCE_STANDALONE_APPLICATION=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

add_library(nalvo_juce STATIC)
target_link_libraries(nalvo_juce
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_audio_devices
        juce::juce_dsp
        juce::juce_gui_extra
    PUBLIC
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags
        PkgConfig::NALVO_CODECS)
target_compile_definitions(nalvo_juce PUBLIC ${NALVO_JUCE_CONFIG})
# Re-export what the modules add privately so that our code sees the same headers and macros.
target_include_directories(nalvo_juce INTERFACE
    $<TARGET_PROPERTY:nalvo_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(nalvo_juce INTERFACE
    $<TARGET_PROPERTY:nalvo_juce,COMPILE_DEFINITIONS>)
target_compile_options(nalvo_juce PRIVATE -w)
set_target_properties(nalvo_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)

# nalvo_add_area(<name> <folder> [RECURSE] [LINKS libs...]): a static library of the
# .cpp files of one folder of the source tree.
function(nalvo_add_area name folder)
    cmake_parse_arguments(AREA "RECURSE" "" "LINKS" ${ARGN})
    if(AREA_RECURSE)
        file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    else()
        file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    endif()
    if(NOT sources)
        set(sources "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC nalvo_juce ${AREA_LINKS})
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

function(nalvo_add_core_libraries)
    # Static libraries may depend on each other in cycles; CMake repeats them on the link line.
    nalvo_add_area(nalvo_params plugin/params)
    nalvo_add_area(nalvo_engine engine LINKS nalvo_params)
    nalvo_add_area(nalvo_fx engine/fx LINKS nalvo_params)
    nalvo_add_area(nalvo_modulation modulation LINKS nalvo_engine nalvo_params)
    target_link_libraries(nalvo_engine PUBLIC nalvo_modulation)
    nalvo_add_area(nalvo_state state LINKS nalvo_modulation nalvo_engine nalvo_params)
    nalvo_add_area(nalvo_plugin plugin LINKS nalvo_state nalvo_modulation nalvo_engine nalvo_fx nalvo_params nalvo_resources)
    target_link_libraries(nalvo_state PUBLIC nalvo_plugin)
    # All non-UI code.
    add_library(nalvo_core INTERFACE)
    target_link_libraries(nalvo_core INTERFACE nalvo_plugin nalvo_state nalvo_modulation nalvo_engine nalvo_fx nalvo_params)
    # The editor and its widgets; the processor's createEditor lives here.
    nalvo_add_area(nalvo_ui ui RECURSE LINKS nalvo_core)
    target_link_libraries(nalvo_plugin PUBLIC nalvo_ui)
endfunction()
