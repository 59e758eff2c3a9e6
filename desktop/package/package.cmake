# What the Debian package holds, as install rules (scripts/package installs them with the prefix
# /usr and adds the package's control data). Names, version and icons come from the application
# configuration, so the package always says what the program says.

set(vesk_config_file ${CMAKE_CURRENT_SOURCE_DIR}/config/app.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vesk_config_file})
file(READ ${vesk_config_file} vesk_config_json)
foreach(pair "VESK_VERSION;version" "VESK_PACKAGE_NAME;packageName" "VESK_PRODUCT_NAME;productName"
             "VESK_IDENTIFIER;identifier" "VESK_DESCRIPTION;description")
  list(GET pair 0 var)
  list(GET pair 1 key)
  string(JSON ${var} GET "${vesk_config_json}" ${key})
endforeach()
set(VESK_PACKAGED_PROGRAM /usr/bin/${VESK_PACKAGE_NAME})

set(vesk_package_gen ${CMAKE_CURRENT_BINARY_DIR}/package)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/package/quillforge-vesk.desktop.in
               ${vesk_package_gen}/${VESK_PACKAGE_NAME}.desktop @ONLY)
# The release date is filled in when installing: string(TIMESTAMP) gives the day of
# SOURCE_DATE_EPOCH, which scripts/package sets to the commit's time.
set(VESK_RELEASE_DATE @VESK_RELEASE_DATE@)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/package/metainfo.xml.in ${vesk_package_gen}/metainfo.xml.in @ONLY)
# What scripts/package reads: one key=value a line.
file(WRITE ${vesk_package_gen}/package-info.txt.tmp
     "name=${VESK_PACKAGE_NAME}\nversion=${VESK_VERSION}\nproduct=${VESK_PRODUCT_NAME}\ndescription=${VESK_DESCRIPTION}\n")
file(COPY_FILE ${vesk_package_gen}/package-info.txt.tmp ${vesk_package_gen}/package-info.txt ONLY_IF_DIFFERENT)

install(TARGETS quillforge-vesk RUNTIME DESTINATION bin COMPONENT package)
install(FILES ${vesk_package_gen}/${VESK_PACKAGE_NAME}.desktop DESTINATION share/applications COMPONENT package)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/package/copyright DESTINATION share/doc/${VESK_PACKAGE_NAME}
        COMPONENT package)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/package/quillforge-vesk.1 DESTINATION share/man/man1
        RENAME ${VESK_PACKAGE_NAME}.1 COMPONENT package)
install(CODE "
  string(TIMESTAMP vesk_release_date \"%Y-%m-%d\" UTC)
  file(READ \"${vesk_package_gen}/metainfo.xml.in\" vesk_text)
  string(REPLACE \"@VESK_RELEASE_DATE@\" \"\${vesk_release_date}\" vesk_text \"\${vesk_text}\")
  set(vesk_target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/metainfo/${VESK_IDENTIFIER}.metainfo.xml\")
  message(STATUS \"Installing: \${vesk_target}\")
  file(WRITE \"\${vesk_target}\" \"\${vesk_text}\")
" COMPONENT package)

# Icons in the hicolor theme at the sizes the configuration lists ("icons/WxH.png", and
# "icons/WxH@2x.png" for the doubled scale); a scalable one when the set has an SVG.
string(JSON vesk_icon_count LENGTH "${vesk_config_json}" bundle icon)
math(EXPR vesk_icon_last "${vesk_icon_count} - 1")
set(vesk_svg "")
foreach(i RANGE ${vesk_icon_last})
  string(JSON icon GET "${vesk_config_json}" bundle icon ${i})
  if(icon MATCHES "^icons/([0-9]+x[0-9]+)(@2x)?\\.png$")
    set(dir ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2)
      set(dir ${dir}@2)
    endif()
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${icon})
      message(FATAL_ERROR "The configuration lists the icon ${icon}, which desktop/ doesn't have")
    endif()
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${icon} DESTINATION share/icons/hicolor/${dir}/apps
            RENAME ${VESK_PACKAGE_NAME}.png COMPONENT package)
  elseif(icon MATCHES "\\.svg$")
    set(vesk_svg ${CMAKE_CURRENT_SOURCE_DIR}/${icon})
  endif()
endforeach()
# scripts/make-icons writes the scalable icon under the theme's own name.
foreach(candidate icons/${VESK_PACKAGE_NAME}.svg icons/icon.svg)
  if(NOT vesk_svg AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${candidate})
    set(vesk_svg ${CMAKE_CURRENT_SOURCE_DIR}/${candidate})
  endif()
endforeach()
if(vesk_svg)
  install(FILES ${vesk_svg} DESTINATION share/icons/hicolor/scalable/apps RENAME ${VESK_PACKAGE_NAME}.svg
          COMPONENT package)
endif()
