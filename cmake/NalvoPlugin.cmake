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

# Factory content ships inside the bundle and the user manual beside it, where the editor looks
# for it. Both are refreshed whenever their sources change, also when the module itself does not.
set(NALVO_VST3_FOLDER "${CMAKE_CURRENT_BINARY_DIR}/Nalvo_artefacts/$<CONFIG>/VST3")
set(NALVO_BUNDLE_FACTORY "${NALVO_VST3_FOLDER}/Nalvo.vst3/Contents/Resources/Factory")
set(NALVO_FACTORY_STAMP "${CMAKE_CURRENT_BINARY_DIR}/nalvo_factory_$<CONFIG>.stamp")
file(GLOB_RECURSE NALVO_FACTORY_FILES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/resources/factory/*")
add_custom_command(OUTPUT "${NALVO_FACTORY_STAMP}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${NALVO_BUNDLE_FACTORY}"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/resources/factory" "${NALVO_BUNDLE_FACTORY}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${NALVO_BUNDLE_FACTORY}/.keep" "${NALVO_BUNDLE_FACTORY}/.gitattributes"
    COMMAND ${CMAKE_COMMAND} -E touch "${NALVO_FACTORY_STAMP}"
    DEPENDS ${NALVO_FACTORY_FILES}
    COMMENT "Copying the factory content into Nalvo.vst3"
    VERBATIM)

find_program(NALVO_GROFF groff REQUIRED)
set(NALVO_MANUAL_SOURCE "${PROJECT_SOURCE_DIR}/docs/manual/Nalvo_User_Manual.ms")
file(GLOB NALVO_MANUAL_IMAGES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/manual/images/*.pdf")
add_custom_command(OUTPUT "${NALVO_VST3_FOLDER}/Nalvo_User_Manual.pdf"
    COMMAND ${CMAKE_COMMAND} -DGROFF=${NALVO_GROFF} -DSOURCE=${NALVO_MANUAL_SOURCE}
            -DOUTPUT=${NALVO_VST3_FOLDER}/Nalvo_User_Manual.pdf -P "${PROJECT_SOURCE_DIR}/cmake/BuildManual.cmake"
    DEPENDS "${NALVO_MANUAL_SOURCE}" ${NALVO_MANUAL_IMAGES} "${PROJECT_SOURCE_DIR}/cmake/BuildManual.cmake"
    COMMENT "Typesetting Nalvo_User_Manual.pdf"
    VERBATIM)

add_custom_target(nalvo_bundle_content DEPENDS "${NALVO_FACTORY_STAMP}" "${NALVO_VST3_FOLDER}/Nalvo_User_Manual.pdf")
add_dependencies(Nalvo_VST3 nalvo_bundle_content)
