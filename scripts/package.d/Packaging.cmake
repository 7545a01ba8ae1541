# Debian packages through CPack (scripts/package builds them): kolvane-client, kolvane-server, kolvane-admin, one
# per install component. Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages.

set(KOLVANE_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Folder of the server's systemd unit")
set(KOLVANE_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KOLVANE_MAINTAINER "Kolvane developers <developers@example.org>")

# kolvane_install_man(PAGE COMPONENT): the man page docs/PAGE, compressed as Debian wants it.
function(kolvane_install_man page component)
    set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/${page} > ${compressed}
                       DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page} VERBATIM)
    add_custom_target(man-${page} ALL DEPENDS ${compressed})
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# kolvane_install_package_docs(COMPONENT PACKAGE): the copyright file and the compressed changelog every Debian
# package carries.
function(kolvane_install_package_docs component package)
    set(changelog ${PROJECT_BINARY_DIR}/package-docs/${package}/changelog.gz)
    add_custom_command(OUTPUT ${changelog}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/package-docs/${package}
                       COMMAND gzip -9nc ${KOLVANE_PACKAGE_DIR}/changelog > ${changelog}
                       DEPENDS ${KOLVANE_PACKAGE_DIR}/changelog VERBATIM)
    add_custom_target(changelog-${package} ALL DEPENDS ${changelog})
    install(FILES ${changelog} ${KOLVANE_PACKAGE_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

macro(kolvane_configure_packages)
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_PACKAGE_NAME kolvane)
    set(CPACK_PACKAGE_VENDOR "Kolvane")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_CONTACT ${KOLVANE_MAINTAINER})
    set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(CPACK_STRIP_FILES ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOLVANE_MAINTAINER})
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

    set(CPACK_COMPONENTS_ALL)
    if(KOLVANE_BUILD_CLIENT)
        list(APPEND CPACK_COMPONENTS_ALL client)
        set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME kolvane-client)
        set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
        # Qt's own dialogs (the file dialog) in Russian, as the rest of the window.
        set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "qt6-translations-l10n")
        set(CPACK_COMPONENT_CLIENT_DESCRIPTION
            "Kolvane user administration client\nThe desktop window of Kolvane: it logs in to a Kolvane server, lists\nits active sessions and registered users, stops sessions, and adds,\nchanges and deletes users.")
    endif()
    if(KOLVANE_BUILD_SERVER)
        list(APPEND CPACK_COMPONENTS_ALL server)
        set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kolvane-server)
        set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
        set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
        set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "logrotate")
        set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
            ${KOLVANE_PACKAGE_DIR}/server/conffiles ${KOLVANE_PACKAGE_DIR}/server/postinst
            ${KOLVANE_PACKAGE_DIR}/server/prerm ${KOLVANE_PACKAGE_DIR}/server/postrm)
        set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
        set(CPACK_COMPONENT_SERVER_DESCRIPTION
            "Kolvane user administration server\nServes the Kolvane client and kolvane-admin: users in an SQLite\ndatabase (passwords as Argon2id hashes), sessions in memory, TLS, an\naudit trail, Prometheus metrics and a health check. Runs as the\nsystemd service kolvane-server.")
    endif()
    if(KOLVANE_BUILD_ADMIN)
        list(APPEND CPACK_COMPONENTS_ALL admin)
        set(CPACK_DEBIAN_ADMIN_PACKAGE_NAME kolvane-admin)
        set(CPACK_DEBIAN_ADMIN_PACKAGE_SECTION admin)
        set(CPACK_COMPONENT_ADMIN_DESCRIPTION
            "Kolvane user administration from a shell\nkolvane-admin lists the sessions and users of a Kolvane server, stops\nsessions, and adds, changes, deletes and imports users.")
    endif()
    include(CPack)
endmacro()
