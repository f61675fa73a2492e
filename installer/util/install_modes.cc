/*
 * Defines the build's only install mode, the primary one at index 0, with values listed in the
 * field order of InstallMode.
 */
#include "installer/util/install_modes.h"

namespace installer {

// The first field records sizeof(InstallMode). The empty install switch, suffixes and app guid fit
// the primary mode. The mode allows system-level installs and setting as default browser but not
// retention experiments. It gives icon index 0 and resource id 101 for the app, and indices 3 and
// 4 for the HTML and PDF document icons.
const InstallMode kInstallModes[NUM_INSTALL_MODES] = {
    {
        sizeof(InstallMode),
        PRIMARY_INSTALL_INDEX,
        "",              // install_switch
        L"",             // install_suffix
        L"",             // logo_suffix
        L"",             // app_guid
        L"Vorelund",     // base_app_name
        L"Vorelund",     // base_app_id
        L"TamsolinHTM",  // browser_prog_id_prefix
        L"Tamsolin HTML Document",
        "vorelund",      // url_scheme
        L"TamsolinPDF",  // pdf_prog_id_prefix
        L"Tamsolin PDF Document",
        L"{7D2B3E1D-D096-4594-9D8F-A6667F12E0AC}",  // active_setup_guid
        L"{A2DF06F9-A21A-44A8-8A99-8B9C84F29160}",  // legacy_command_execute_clsid
        {0x635EFA6F, 0x08D6, 0x4EC9, {0xBD, 0x14, 0x8A, 0x0F, 0xDE, 0x97, 0x51, 0x59}},
        {0xD133B120, 0x6DB4, 0x4D6B, {0x8B, 0xFE, 0x83, 0xBF, 0x8C, 0xA1, 0xB1, 0xB0}},
        {0xBB19A0E5, 0x00C6, 0x4966, {0x94, 0xB2, 0x5A, 0xFE, 0xC6, 0xFE, 0xD9, 0x3A}},
        {0x83F69367, 0x442D, 0x447F, {0x8B, 0xCC, 0x0E, 0x3F, 0x97, 0xBE, 0x9C, 0xF2}},
        {0xA3FD580A, 0xFFD4, 0x4075, {0x91, 0x74, 0x75, 0xD0, 0xB1, 0x99, 0xD3, 0xCB}},
        L"",    // default_channel_name
        0,      // channel_strategy
        true,   // supports_system_level
        true,   // supports_set_as_default_browser
        false,  // supports_retention_experiments
        0,      // app_icon_resource_index
        101,    // app_icon_resource_id
        3,      // html_doc_icon_resource_index
        4,      // pdf_doc_icon_resource_index
        L"S-1-15-2-2542743958-3456165234-3617031106-2457923936-2310604862-3172121460-",
    },
};

}  // namespace installer
