// libFuzzer target for the texts a user or a page controls: the domain list text, page
// addresses and the settings file.
#include "settings/U_DelimitedText.h"
#include "settings/U_DomainList.h"
#include "settings/U_IniFile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

    // Whatever a text splits into must survive a join and a second split unchanged.
    const auto Items = DelimitedSplit(Text);
    if (DelimitedSplit(DelimitedJoin(Items)) != Items) {
        std::abort();
    }

    TDomainList List;
    List.SetDomains(Text);
    if (List.Origins().Count() > List.Count()) {
        std::abort();
    }
    (void)List.AllowOriginValue(Text);
    (void)List.RefererAllowed(Text);
    (void)NormalizeDomain(Text, true);

    TIniFile Ini("");
    Ini.SetText(Text);
    (void)Ini.ReadInteger("Server", "IdleTime", 300);
    Ini.WriteString("Server", "Domains", Text);
    Ini.SetText(Ini.Text());
    return 0;
}
