/*
 * Holds VirtualBox's guest OS type names in one table, in which check_job looks up a job's os_name
 * and from which it picks a near name to suggest.
 */
#include "driver/guest_os_types.h"

// The table is built at the first call and lives until the program ends, so the returned reference
// stays valid. check_job compares names exactly: "ubuntu_64" is not "Ubuntu_64" and brings a
// warning, and a type that exists with and without "_64" needs an entry for each form. The order
// of the entries does not matter to that lookup.
const std::vector<std::string>& virtualbox_os_types() {
  // Releases add types now and then: a name missing here is only a warning.
  static const std::vector<std::string> types = {
      "Other", "Other_64", "Windows31", "Windows95", "Windows98", "WindowsMe", "WindowsNT3x",
      "WindowsNT4", "Windows2000", "WindowsXP", "WindowsXP_64", "Windows2003", "Windows2003_64",
      "WindowsVista", "WindowsVista_64", "Windows2008", "Windows2008_64", "Windows7",
      "Windows7_64", "Windows8", "Windows8_64", "Windows81", "Windows81_64", "Windows2012_64",
      "Windows10", "Windows10_64", "Windows2016_64", "Windows2019_64", "Windows2022_64",
      "Windows11_64", "WindowsNT", "WindowsNT_64", "Linux22", "Linux24", "Linux24_64", "Linux26",
      "Linux26_64", "ArchLinux", "ArchLinux_64", "Debian", "Debian_64", "Fedora", "Fedora_64",
      "Gentoo", "Gentoo_64", "Mandriva", "Mandriva_64", "OpenMandriva_Lx", "OpenMandriva_Lx_64",
      "PCLinuxOS", "PCLinuxOS_64", "Mageia", "Mageia_64", "RedHat", "RedHat_64", "OpenSUSE",
      "OpenSUSE_64", "OpenSUSE_Leap_64", "OpenSUSE_Tumbleweed", "OpenSUSE_Tumbleweed_64",
      "SUSE_LE", "SUSE_LE_64", "Turbolinux", "Turbolinux_64", "Ubuntu", "Ubuntu_64", "Lubuntu",
      "Lubuntu_64", "Xubuntu", "Xubuntu_64", "Xandros", "Xandros_64", "Oracle", "Oracle_64",
      "Linux", "Linux_64", "Solaris", "Solaris_64", "OpenSolaris", "OpenSolaris_64",
      "Solaris11_64", "FreeBSD", "FreeBSD_64", "OpenBSD", "OpenBSD_64", "NetBSD", "NetBSD_64",
      "OS2Warp3", "OS2Warp4", "OS2Warp45", "OS2eCS", "OS2ArcaOS", "OS21x", "OS2", "MacOS",
      "MacOS_64", "MacOS106", "MacOS106_64", "MacOS107_64", "MacOS108_64", "MacOS109_64",
      "MacOS1010_64", "MacOS1011_64", "MacOS1012_64", "MacOS1013_64", "DOS", "Netware", "L4",
      "QNX", "JRockitVE",
  };
  return types;
}
