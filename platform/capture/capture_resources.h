// Dialog and control ids of the capture library's dialogs; read by the resource compiler too,
// so plain defines only.
#pragma once

#define IDD_VIDEO_FORMAT 200
#define IDD_VIDEO_SOURCE 201

// "Video Format": the driver's frame sizes and, for the chosen size, its formats.
#define IDC_FORMAT_SIZE 1001
#define IDC_FORMAT_KIND 1002

// "Video Source": one row per driver property: its name, a trackbar and the value.
#define SOURCE_ROWS 8
#define IDC_SOURCE_LABEL 1100
#define IDC_SOURCE_BAR 1200
#define IDC_SOURCE_VALUE 1300
