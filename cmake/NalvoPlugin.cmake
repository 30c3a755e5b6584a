juce_add_plugin(Nalvo
    COMPANY_NAME "QUENMAR"
    PLUGIN_MANUFACTURER_CODE Qnmr
    PLUGIN_CODE Nalv
    PRODUCT_NAME "Nalvo"
    VERSION 1.0.0
    FORMATS VST3
    IS_SYNTH TRUE
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS TRUE
    VST3_CATEGORIES Instrument Synth
    COPY_PLUGIN_AFTER_BUILD FALSE)

target_sources(Nalvo PRIVATE "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
target_link_libraries(Nalvo PRIVATE nalvo_core nalvo_ui nalvo_juce)

# Factory content ships inside the bundle.
set(NALVO_BUNDLE_DIR "$<TARGET_FILE_DIR:Nalvo_VST3>/../..")
add_custom_command(TARGET Nalvo_VST3 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${NALVO_BUNDLE_DIR}/Contents/Resources/Factory"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/resources/factory"
            "${NALVO_BUNDLE_DIR}/Contents/Resources/Factory"
    VERBATIM)
