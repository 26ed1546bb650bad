#include "platform/linux/vk_layout.h"

#include "platform/linux/vk_keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <span>

namespace companion {

namespace {

struct ScanVk {
    std::uint8_t scan;  // Windows scan code == evdev code for these keys
    std::uint8_t vk;
};

constexpr std::uint8_t kOem1 = 0xBA, kOemPlus = 0xBB, kOemComma = 0xBC, kOemMinus = 0xBD, kOemPeriod = 0xBE,
                       kOem2 = 0xBF, kOem3 = 0xC0, kOem4 = 0xDB, kOem5 = 0xDC, kOem6 = 0xDD, kOem7 = 0xDE,
                       kOem8 = 0xDF, kOem102 = 0xE2, kRmenu = 0xA5;

// Data from Microsoft's published keyboard-layout sources, repository
// microsoft/Windows-driver-samples, folder input/layout. The US table is
// the base every layout starts from: the T02..T56 scan-code entries of
// kbd.h as kbdus/kbdus.h includes them unchanged; X38 (the right Alt,
// an E0-prefixed scan code) is evdev KEY_RIGHTALT.
constexpr ScanVk kUs[] = {
    {0x02, '1'},   {0x03, '2'}, {0x04, '3'},       {0x05, '4'},        {0x06, '5'},       {0x07, '6'},
    {0x08, '7'},   {0x09, '8'}, {0x0A, '9'},       {0x0B, '0'},        {0x0C, kOemMinus}, {0x0D, kOemPlus},
    {0x10, 'Q'},   {0x11, 'W'}, {0x12, 'E'},       {0x13, 'R'},        {0x14, 'T'},       {0x15, 'Y'},
    {0x16, 'U'},   {0x17, 'I'}, {0x18, 'O'},       {0x19, 'P'},        {0x1A, kOem4},     {0x1B, kOem6},
    {0x1E, 'A'},   {0x1F, 'S'}, {0x20, 'D'},       {0x21, 'F'},        {0x22, 'G'},       {0x23, 'H'},
    {0x24, 'J'},   {0x25, 'K'}, {0x26, 'L'},       {0x27, kOem1},      {0x28, kOem7},     {0x29, kOem3},
    {0x2B, kOem5}, {0x2C, 'Z'}, {0x2D, 'X'},       {0x2E, 'C'},        {0x2F, 'V'},       {0x30, 'B'},
    {0x31, 'N'},   {0x32, 'M'}, {0x33, kOemComma}, {0x34, kOemPeriod}, {0x35, kOem2},     {0x56, kOem102},
    {100, kRmenu},
};

// all_kbds/kbdgr/kbdgr.h: the scan codes where German differs from US.
constexpr ScanVk kGerman[] = {
    {0x29, kOem5},    {0x0C, kOem4}, {0x0D, kOem6}, {0x15, 'Z'}, {0x1A, kOem1},
    {0x1B, kOemPlus}, {0x2B, kOem2}, {0x27, kOem3}, {0x2C, 'Y'}, {0x35, kOemMinus},
};

// all_kbds/kbdfr/kbdfr.h: the scan codes where French differs from US.
constexpr ScanVk kFrench[] = {
    {0x29, kOem7},     {0x0C, kOem4},      {0x10, 'A'},   {0x11, 'Z'},   {0x1A, kOem6},
    {0x1B, kOem1},     {0x1E, 'Q'},        {0x27, 'M'},   {0x28, kOem3}, {0x2C, 'W'},
    {0x32, kOemComma}, {0x33, kOemPeriod}, {0x34, kOem2}, {0x35, kOem8},
};

// xkb's descriptions of the layouts and variants Windows' table fits: the
// same keys, whatever their dead keys.
constexpr std::string_view kUsNames[] = {"English (US)", "English (US, euro on 5)",
                                         "English (US, intl., with dead keys)", "English (US, alt. intl.)"};
constexpr std::string_view kGermanNames[] = {"German",
                                             "German (no dead keys)",
                                             "German (dead acute)",
                                             "German (dead grave acute)",
                                             "German (dead tilde)",
                                             "German (Austria)",
                                             "German (Austria, no dead keys)"};
constexpr std::string_view kFrenchNames[] = {"French",
                                             "French (no dead keys)",
                                             "French (alt.)",
                                             "French (alt., no dead keys)",
                                             "French (alt., Latin-9 only)",
                                             "French (legacy, alt.)",
                                             "French (legacy, alt., no dead keys)",
                                             "French (AZERTY)"};

bool named(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The layout's key for each code: US first, then the layout's own entries
// take their scan codes over, as Windows builds its table.
VkKeys keysOf(std::span<const ScanVk> differences) {
    std::array<std::uint8_t, kLayoutKeyLimit> vkOfScan{};
    for (const ScanVk& entry : kUs)
        vkOfScan[entry.scan] = entry.vk;
    for (const ScanVk& entry : differences)
        vkOfScan[entry.scan] = entry.vk;
    VkKeys keys{};
    for (std::size_t scan = 0; scan < vkOfScan.size(); ++scan)
        if (vkOfScan[scan] != 0) keys[vkOfScan[scan]] = static_cast<EvdevKey>(scan);
    return keys;
}

EvdevKey keyTyping(const LayoutGroup& group, std::uint32_t sym) {
    if (sym == 0) return kNoKey;
    for (std::size_t key = 1; key < group.plain.size(); ++key)
        if (group.plain[key] == sym) return static_cast<EvdevKey>(key);
    return kNoKey;
}

bool isLetter(std::size_t vk) {
    return vk >= 'A' && vk <= 'Z';
}

// xkb's key names of the keys above, by evdev code.
constexpr std::array<std::string_view, kLayoutKeyLimit> kKeyNames = [] {
    std::array<std::string_view, kLayoutKeyLimit> names{};
    constexpr std::string_view row1[] = {"AE01", "AE02", "AE03", "AE04", "AE05", "AE06",
                                         "AE07", "AE08", "AE09", "AE10", "AE11", "AE12"};
    constexpr std::string_view row2[] = {"AD01", "AD02", "AD03", "AD04", "AD05", "AD06",
                                         "AD07", "AD08", "AD09", "AD10", "AD11", "AD12"};
    constexpr std::string_view row3[] = {"AC01", "AC02", "AC03", "AC04", "AC05", "AC06",
                                         "AC07", "AC08", "AC09", "AC10", "AC11"};
    constexpr std::string_view row4[] = {"AB01", "AB02", "AB03", "AB04", "AB05",
                                         "AB06", "AB07", "AB08", "AB09", "AB10"};
    for (std::size_t i = 0; i < std::size(row1); ++i)
        names[2 + i] = row1[i];
    for (std::size_t i = 0; i < std::size(row2); ++i)
        names[16 + i] = row2[i];
    for (std::size_t i = 0; i < std::size(row3); ++i)
        names[30 + i] = row3[i];
    names[41] = "TLDE";
    names[43] = "BKSL";
    for (std::size_t i = 0; i < std::size(row4); ++i)
        names[44 + i] = row4[i];
    names[86] = "LSGT";
    names[100] = "RALT";
    return names;
}();

}  // namespace

std::string_view xkbKeyName(EvdevKey key) {
    return key < kKeyNames.size() ? kKeyNames[key] : std::string_view{};
}

WindowsLayout windowsLayoutNamed(std::string_view xkbName) {
    if (named(kUsNames, xkbName)) return WindowsLayout::Us;
    if (named(kGermanNames, xkbName)) return WindowsLayout::German;
    if (named(kFrenchNames, xkbName)) return WindowsLayout::French;
    return WindowsLayout::Other;
}

VkKeys layoutKeys(const LayoutGroup& group) {
    static const VkKeys us = keysOf({});
    static const VkKeys german = keysOf(kGerman);
    static const VkKeys french = keysOf(kFrench);
    const WindowsLayout layout = windowsLayoutNamed(group.name);
    VkKeys keys = layout == WindowsLayout::German ? german : layout == WindowsLayout::French ? french : us;
    for (std::size_t vk = 0; vk < keys.size(); ++vk) {
        if (layout == WindowsLayout::Other) {
            // Windows' Latin layouts put a letter's code on the key that types it.
            if (!isLetter(vk)) continue;
            if (EvdevKey typing = keyTyping(group, XKB_KEY_a + static_cast<std::uint32_t>(vk - 'A')))
                keys[vk] = typing;
        } else if (keys[vk] == kNoKey && us[vk] != kNoKey) {
            // A code the layout gives no key (French has no VK_OEM_MINUS):
            // the key that types what US types with it, else nothing.
            keys[vk] = keyTyping(group, keysymForVk(static_cast<std::uint8_t>(vk)));
        }
    }
    return keys;
}

}  // namespace companion
