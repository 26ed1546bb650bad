"""Rows for the key tests of every desktop: chords of virtual-key codes typed
under a keyboard layout, and the text an application receives. The expected
characters are what Windows types for the same codes and modifiers under the
same layout, from Microsoft's published layout sources (kbdus, kbdgr, kbdfr
in microsoft/Windows-driver-samples, input/layout)."""

from harness import remote

VK = {
    "SHIFT": 0x10, "RMENU": 0xA5, "CAPITAL": 0x14, "F13": 0x7C,
    "OEM_1": 0xBA, "OEM_PLUS": 0xBB, "OEM_COMMA": 0xBC, "OEM_MINUS": 0xBD, "OEM_PERIOD": 0xBE, "OEM_2": 0xBF,
    "OEM_3": 0xC0, "OEM_4": 0xDB, "OEM_5": 0xDC, "OEM_6": 0xDD, "OEM_7": 0xDE, "OEM_8": 0xDF, "OEM_102": 0xE2,
}


def code(name):
    return VK[name] if name in VK else ord(name)


def type_chords(ws, chords):
    """Each chord ("SHIFT+OEM_1") is pressed in order and let go in reverse."""
    for chord in chords:
        keys = [code(k) for k in chord.split("+")]
        for vk in keys:
            remote(ws, action="keydown", vk=vk)
        for vk in reversed(keys):
            remote(ws, action="keyup", vk=vk)


# (name, layouts, active layout's index, chords typed, text received)
CASES = [
    ("us", "us", 0, ["Y", "Z", "OEM_1", "SHIFT+OEM_1", "OEM_7", "OEM_4", "2", "SHIFT+2"], "yz;:'[2@"),
    ("de umlauts", "de", 0, ["OEM_1", "SHIFT+OEM_1", "OEM_3", "OEM_7", "OEM_4", "SHIFT+OEM_7"], "üÜöäßÄ"),
    ("de letters and punctuation", "de", 0, ["Y", "Z", "OEM_2", "OEM_MINUS", "OEM_PLUS", "SHIFT+2", "SHIFT+7"],
     "yz#-+\"/"),
    ("de the <>| key", "de", 0, ["OEM_102", "SHIFT+OEM_102", "RMENU+OEM_102"], "<>|"),
    ("de AltGr", "de", 0, ["RMENU+Q", "RMENU+E", "RMENU+7", "RMENU+0", "RMENU+OEM_4", "RMENU+OEM_PLUS"],
     "@€{}\\~"),
    ("de Caps Lock", "de", 0, ["CAPITAL", "OEM_1", "A", "CAPITAL", "OEM_1"], "ÜAü"),
    ("fr digits row", "fr", 0, ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"], "&é\"'(-è_çà"),
    ("fr shifted digits", "fr", 0, ["SHIFT+1", "SHIFT+2", "SHIFT+0"], "120"),
    ("fr letters", "fr", 0, ["A", "Q", "W", "Z", "M"], "aqwzm"),
    ("fr punctuation", "fr", 0, ["OEM_1", "OEM_3", "OEM_4", "OEM_5", "OEM_7", "OEM_8", "OEM_COMMA", "OEM_PERIOD",
                                 "OEM_2", "OEM_PLUS", "OEM_102"], "$ù)*²!,;:=<"),
    ("fr AltGr", "fr", 0, ["RMENU+0", "RMENU+E", "RMENU+3", "RMENU+4"], "@€#{"),
    ("us,de with German active", "us,de", 1, ["Y", "Z", "OEM_1", "RMENU+Q", "OEM_102"], "yzü@<"),
    ("us,de with US active", "us,de", 0, ["Y", "Z", "OEM_1"], "yz;"),
]
