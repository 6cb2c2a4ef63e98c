// Every text id the program asks the language table for. Each one has a non-empty text in every
// language file of the installation (a test reads them all).
#pragma once

// X(name, id)
#define OSTREL_TEXT_IDS(X)                                               \
  X(kTextButtonOk, 1001)          /* message box buttons */              \
  X(kTextButtonCancel, 1002)                                             \
  X(kTextButtonNo, 1005)                                                 \
  X(kTextMenuFile, 2000)          /* popup File */                       \
  X(kTextMenuOpen, 2001)          /* File > Open */                      \
  X(kTextMenuExit, 2002)          /* File > Exit */                      \
  X(kTextMenuTools, 2020)         /* popup Tools */                      \
  X(kTextMenuBackup, 2022)        /* file list menu: Backup */          \
  X(kTextMenuCopyGps, 2025)       /* file list menu: GPS sub-menu */    \
  X(kTextMenuSystemSetup, 2041)   /* Tools > System setup */             \
  X(kTextMenuHelp, 2060)          /* popup Help */                       \
  X(kTextMenuAbout, 2061)         /* Help > About */                     \
  X(kTextTabMap, 4001)            /* navigation: map tab */             \
  X(kTextColumnLength, 9999)      /* file list: length column */        \
  X(kTextTypeAlarm, 10000)       /* file list: record types */          \
  X(kTextTypeNormal, 10001)                                              \
  X(kTextTypeAll, 10002)                                                 \
  X(kTextTrackTimeOrder, 10003)   /* setup: track window start after end */ \
  X(kTextGpsRecordingLabel, 10004) /* GPS export: the recording */   \
  X(kTextRecordingFolder, 10005)  /* file list: folder label */         \
  X(kTextBrowse, 10006)          /* file list: Browse */                \
  X(kTextVideoType, 10007)        /* file list: record type label */    \
  X(kTextStartTime, 10009)        /* setup: track window labels */        \
  X(kTextEndTime, 10010)                                                 \
  X(kTextColumnNumber, 10011)     /* file list: row number column */    \
  X(kTextCamera, 10012)           /* file list: "Camera" before its number */ \
  X(kTextTipPlay, 10014)          /* control bar tooltip */             \
  X(kTextStop, 10015)             /* file list: Browse turned into Stop; control bar */ \
  X(kTextPause, 10016)            /* GPS export: Pause */                \
  X(kTextTipFaster, 10017)                                              \
  X(kTextTipSlower, 10018)                                              \
  X(kTextTipForward, 10019)                                             \
  X(kTextTipBackward, 10020)                                            \
  X(kTextTipEfficient, 10021)                                           \
  X(kTextTipSound, 10022)                                               \
  X(kTextTipFullScreen, 10023)                                          \
  X(kTextTipSnapshot, 10024)                                            \
  X(kTextTipMirror, 10025)                                              \
  X(kTextTipSpare, 10026)                                               \
  X(kTextTipMosaic, 10027)                                              \
  X(kTextTipZoomIn, 10028)                                              \
  X(kTextTipPreviousGroup, 10032)                                       \
  X(kTextTipNextGroup, 10033)                                           \
  X(kTextTipZoomOut, 10034)                                             \
  X(kTextListBusy, 10035)         /* close refused while a list searches */ \
  X(kTextExportedList, 10036)     /* navigation: exported files */      \
  X(kTextExportFolder, 10037)     /* file list: export folder label */  \
  X(kTextDate, 10038)             /* file list: date labels */          \
  X(kTextFilter, 10039)           /* file list: filter frame */         \
  X(kTextApplyFilter, 10040)                                            \
  X(kTextLayout1, 10100)          /* control bar: layout box */         \
  X(kTextLayout2, 10101)                                                \
  X(kTextLayout4, 10102)                                                \
  X(kTextLayout9, 10103)                                                \
  X(kTextSoundChannel1, 10111)    /* control bar: sound source box */   \
  X(kTextSoundChannel2, 10112)                                          \
  X(kTextSoundChannel3, 10113)                                          \
  X(kTextSoundChannel4, 10114)                                          \
  X(kTextSoundChannel5, 10115)                                          \
  X(kTextSoundChannel6, 10116)                                          \
  X(kTextSoundChannel7, 10117)                                          \
  X(kTextSoundChannel8, 10118)                                          \
  X(kTextSoundChannel9, 10119)                                          \
  X(kTextSoundCurrent, 10120)                                           \
  X(kTextUnitId, 10121)           /* file list: unit id */              \
  X(kTextSunday, 10122)           /* weekday names, Sunday to Saturday */ \
  X(kTextMonday, 10123)                                                  \
  X(kTextTuesday, 10124)                                                 \
  X(kTextWednesday, 10125)                                               \
  X(kTextThursday, 10126)                                                \
  X(kTextFriday, 10127)                                                  \
  X(kTextSaturday, 10128)                                                \
  X(kTextSetupLanguage, 10201)    /* setup: language label */            \
  X(kTextTabTime, 10203) /* track information: tabs */                   \
  X(kTextTabSpeed, 10204)                                                \
  X(kTextTabAcceleration, 10205)                                         \
  X(kTextAboutTitle, 10207)       /* the about box */                    \
  X(kTextMainTitle, 10208)        /* the main window's title */          \
  X(kTextAboutNote, 10209)                                               \
  X(kTextRestartQuestion, 10606)  /* setup: the program restarts */      \
  X(kTextFilmMode16x9, 10646)     /* view menu: film modes */            \
  X(kTextFilmMode4x3, 10647)                                             \
  X(kTextFilmModeFull, 10648)                                            \
  X(kTextRemoveMosaic, 10649)     /* view menu: the mosaic under the click */ \
  X(kTextPasswordTitle, 10651)    /* the password prompt */              \
  X(kTextPasswordMessage, 10652)                                         \
  X(kTextPasswordLabel, 10653)                                           \
  X(kTextPasswordRemember, 10654)                                        \
  X(kTextPasswordEmpty, 10655)                                           \
  X(kTextPasswordRetry, 10656)    /* wrong password: try again? */       \
  X(kTextSetupSystemGroup, 10800) /* the system setup dialog */          \
  X(kTextSetupMapGroup, 10801)                                           \
  X(kTextSetupMapType, 10802)                                            \
  X(kTextSetupShowTrack, 10803)                                          \
  X(kTextSetupTrackWindow, 10804)                                        \
  X(kTextSetupGpsGroup, 10805)                                           \
  X(kTextSetupGpsType, 10806)                                            \
  X(kTextGpsTypeOff, 10807)                                              \
  X(kTextGpsTypeBackup, 10808)                                           \
  X(kTextGpsTitle, 10809)         /* GPS export window */                \
  X(kTextContinue, 10810)         /* GPS export: Continue */             \
  X(kTextGpsOutputLabel, 10811)   /* GPS export: the track file */       \
  X(kTextGpsCancelQuestion, 10812) /* GPS export: stop a running job? */ \
  X(kTextMosaicConfirm, 10813)    /* video area: keep the drawn mosaic? */ \
  X(kTextSpeedKmh, 10814)                                                \
  X(kTextSpeedMph, 10815)                                                \
  X(kTextSetupSpeedUnit, 10816)                                          \
  X(kTextMapKeyTitle, 10817)      /* the map key dialog */               \
  X(kTextMapTypeTerrain, 11000)   /* setup: map types 3 and 0 */         \
  X(kTextMapTypeStreet, 11001)                                           \
  X(kTextExportTitle, 11004) /* the export dialog */                     \
  X(kTextExportFiles, 11051)                                             \
  X(kTextExportStart, 11054)                                             \
  X(kTextExportEnd, 11055)                                               \
  X(kTextChangeFolder, 11056)     /* setup: folder buttons */            \
  X(kTextOpenFolder, 11058)                                              \
  X(kTextExportStartButton, 11059) /* export: Start, Stop while running */ \
  X(kTextExportStopButton, 11060)                                        \
  X(kTextExportProgress, 11061)                                          \
  X(kTextExportFailed, 11081) /* export: the engine refused or failed */ \
  X(kTextExportDone, 11082)                                              \
  X(kTextExportStopQuestion, 11084)                                      \
  X(kTextExportPictureSize, 11085) /* export list: columns 1 and 2 */    \
  X(kTextExportSpan, 11086)                                              \
  X(kTextExportPath, 11087)                                              \
  X(kTextExportNoneTicked, 11088)                                        \
  X(kTextExportSound, 11089)                                             \
  X(kTextExportReencode, 11090)                                          \
  X(kTextExportRemark, 11091)                                            \
  X(kTextExportRangeWrong, 11092)                                        \
  X(kTextExportOutputFile, 11093)                                        \
  X(kTextChooseFolder, 11096)     /* the folder picker's title */        \
  X(kTextPathTooLong, 19000)      /* File > Open of a path a group cannot hold */ \
  X(kTextMapNoVehicleName, 20050) /* map: vehicle without a name */    \
  X(kTextMapStatus0On, 20300)     /* map status: byte 0 is 1 */        \
  X(kTextMapStatus0Off, 20301)    /* map status: byte 0 is 0 */        \
  X(kTextMapStatus1, 20302)       /* map status: byte 1 set */         \
  X(kTextMapStatus2Bit0, 20303)   /* map status: byte 2 bit 0 */       \
  X(kTextMapStatus2Bit1, 20304)   /* map status: byte 2 bit 1 */       \
  X(kTextMapPosition, 20310)      /* popup: position */                  \
  X(kTextMapTime, 20402)          /* popup: time */                      \
  X(kTextMapStatus, 20409)        /* popup: status */                    \
  X(kTextSheetTitle, 20501)       /* snapshot sheet: title */            \
  X(kTextPrintNotesTitle, 20502)  /* notes panel and page title */       \
  X(kTextPrintNotesPrint, 20503)  /* notes panel: print */               \
  X(kTextSheetCentre, 20505)      /* snapshot sheet: centre the vehicle */ \
  X(kTextSheetNote, 20506)        /* snapshot sheet: the note line */    \
  X(kTextMapDriver, 20507)        /* popup: driver */                    \
  X(kTextMapSpeed, 20508)         /* popup: speed */                     \
  X(kTextPrintNotesSaveAs, 20509) /* notes panel: save as */             \
  X(kTextDirectionN, 20601)       /* headings, clockwise from north */   \
  X(kTextDirectionNE, 20602)                                             \
  X(kTextDirectionE, 20603)                                              \
  X(kTextDirectionSE, 20604)                                             \
  X(kTextDirectionS, 20605)                                              \
  X(kTextDirectionSW, 20606)                                             \
  X(kTextDirectionW, 20607)                                              \
  X(kTextDirectionNW, 20608)                                             \
  X(kTextDirectionNone, 20609)    /* heading not shown */                \
  X(kTextStatus, 20801)          /* device search: status label */      \
  X(kTextExportOutputFolder, 20802) /* export: output folder label */    \
  X(kTextExportSameAsSource, 20900) /* export: output equal to its source */ \
  X(kTextExportOverwrite, 20901)                                         \
  X(kTextOutputFolder, 20902)     /* setup: output folder group */       \
  X(kTextFolderLineBreak, 20903)  /* setup: a folder name with a line break */ \
  X(kTextRefresh, 21000)          /* file list menu: Refresh */         \
  X(kTextTipPictureInPicture, 21100) /* control bar tooltip */          \
  X(kTextSearchNumber, 21101)     /* device search: list columns */      \
  X(kTextSearchDevice, 21102)                                            \
  X(kTextSearchAddress, 21103)                                           \
  X(kTextMapDone, 21105)          /* device search: status texts */      \
  X(kTextMapFailed, 21106)                                               \
  X(kTextDisconnectDone, 21107)                                          \
  X(kTextDisconnectFailed, 21108)                                        \
  X(kTextErrorCode, 21109)                                               \
  X(kTextMapButton, 21110)        /* device search: button 1 */          \
  X(kTextDisconnectButton, 21111)                                        \
  X(kTextSharedFolder, 21112)     /* device search: labels */            \
  X(kTextUserName, 21114)                                                \
  X(kTextPassword, 21115)                                                \
  X(kTextMenuNetworkMapping, 21116) /* Tools > network mapping */       \
  X(kTextSearchButton, 21117)     /* device search: search button */     \
  X(kTextSplitWhole, 21118)      /* control bar: split-screen box */    \
  X(kTextSplitFour1, 21119)                                             \
  X(kTextSplitFour2, 21120)                                             \
  X(kTextSplitFour3, 21121)                                             \
  X(kTextSplitFour4, 21122)                                             \
  X(kTextSplitTwo1, 21123)                                              \
  X(kTextSplitTwo2, 21124)

#define OSTREL_TEXT_ID_CONSTANT(name, id) inline constexpr int name = id;
OSTREL_TEXT_IDS(OSTREL_TEXT_ID_CONSTANT)
#undef OSTREL_TEXT_ID_CONSTANT

#define OSTREL_TEXT_ID_ENTRY(name, id) id,
inline constexpr int kAllTextIds[] = {OSTREL_TEXT_IDS(OSTREL_TEXT_ID_ENTRY)};
#undef OSTREL_TEXT_ID_ENTRY
