/*
 * Defines the five product tables that profile.h declares extern. Each is an aggregate filled in
 * the field order of Profile, so a value's meaning comes only from its position, and adding or
 * reordering a Profile field shifts every table. Timer1Timer is given one of these tables, and the
 * tests loop over all five.
 */
#include "profile.h"

// The five profiles side by side. Only these tables differ between the
// updaters; BrandelYenile's archive is "Brandel.zip" while its executable is
// "Brandel1.exe", and CorvikYenile alone wants version 2 and reads "_2".

const Profile kQZYenile = {
    u"Torvane.exe", u"Torvane.zip", u"Torvane.exe", u"dayan.qz",
    u"QZyenileVer", u"QZfileage", u"QZFayl",
    u"select QZyenileVer, QZfileage from blobs", u"select QZFayl from blobs",
    1, u"QZyenile proqramının yeni versiyasını endirin",
    LockedReaction::RetryForm, nullptr,
    u"Torvane.exe faylı silinmir", 3,
    u"QZYenile", true, 160, 402, u"Torvane", 44, false, 401, true, 301, u"up1",
};

// No stop file (nullptr), so the road neither writes one nor sleeps its 3000 ms before the lock
// test; the large label is aligned to the top, and its width equals the client width of 407.
const Profile kMorvel2yenile = {
    u"morvel2.exe", u"morvel2.zip", u"morvel2.exe", nullptr,
    u"morvel2yenileVer", u"morvel2fileage", u"morvel2fayl",
    u"select morvel2yenileVer, morvel2fileage from blobs", u"select morvel2fayl from blobs",
    1, u"morvel2yenile proqramının yeni versiyasını endirin",
    LockedReaction::MessageAndEnd, u"morvel2 proqramını bağlayın",
    u"morvel2.exe faylı silinmir", 3,
    u"Form1", false, 174, 407, u"Morvel2", 58, true, 407, true, 300, u"SQLServerUniProvider1",
};

const Profile kBrandelYenile = {
    u"Brandel1.exe", u"Brandel.zip", u"Brandel1.exe", u"dayan.brandel1",
    u"BRANDELyenileVer", u"BRANDELfileage", u"BRANDELfayl",
    u"select BRANDELyenileVer, BRANDELfileage from blobs", u"select BRANDELfayl from blobs",
    1, u"BRANDELyenile proqramının yeni versiyasını endirin",
    LockedReaction::MessageAndEnd, u"Brandel1 proqramını bağlayın",
    u"Brandel1.exe faylı silinmir", 3,
    u"Form1", false, 158, 401, u"brandel1", 42, false, 401, true, 300, u"SQLServerUniProvider1",
};

// The version column must read 2 here: a stored 1 ends the road with this table's version message,
// while a float 2.0 still passes the comparison.
const Profile kCorvikYenile = {
    u"Corvik.exe", u"Corvik.zip", u"Corvik.exe", u"dayan.corvik",
    u"CORVIKyenileVer", u"CORVIKfileage", u"CORVIKfayl_2",
    u"select CORVIKyenileVer, CORVIKfileage from blobs", u"select CORVIKfayl_2 from blobs",
    2, u"CORVIKyenile proqramının yeni versiyasını endirin",
    LockedReaction::MessageAndEnd, u"Corvik proqramını bağlayın",
    u"Corvik.exe faylı silinmir", 3,
    u"Form1", false, 156, 401, u"corvik", 40, false, 401, true, 300, u"up1",
};

// The product is started with show command 1 (normal) rather than maximized, and, as with morvel2,
// there is no stop file and so no wait.
const Profile kLumtaverYenile = {
    u"lumtaver.exe", u"lumtaver.zip", u"lumtaver.exe", nullptr,
    u"lumtaveryenileVer", u"lumtaverfileage", u"lumtaverfayl",
    u"select lumtaveryenileVer, lumtaverfileage from blobs", u"select lumtaverfayl from blobs",
    1, u"lumtaveryenile proqramının yeni versiyasını endirin",
    LockedReaction::MessageAndEnd, u"lumtaver proqramını bağlayın",
    u"lumtaver.exe faylı silinmir", 1,
    u"Form1", false, 153, 401, u"lumtaver", 37, false, 401, false, 0, u"SQLServerUniProvider1",
};
