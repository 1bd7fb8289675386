// VirtualBox's guest OS types, as `VBoxManage list ostypes` names them: the
// job check warns of an <os_name> that is none of them and names the near one.
#pragma once

#include <string>
#include <vector>

const std::vector<std::string>& virtualbox_os_types();
