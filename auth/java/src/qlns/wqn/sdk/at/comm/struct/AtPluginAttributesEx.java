package qlns.wqn.sdk.at.comm.struct;

/** Attributes of an authentication plug-in with its named attributes. */
public class AtPluginAttributesEx {
    private final String libraryPath;
    private final String pluginName;
    private final AtDomainInfo[] domains;
    private final AtGenericAttribute[] attributes;

    public AtPluginAttributesEx(String libraryPath, String pluginName, AtDomainInfo[] domains, AtGenericAttribute[] attributes) {
        this.libraryPath = libraryPath;
        this.pluginName = pluginName;
        this.domains = domains;
        this.attributes = attributes;
    }

    public String getLibraryPath() {
        return libraryPath;
    }

    public String getPluginName() {
        return pluginName;
    }

    public AtDomainInfo[] getDomains() {
        return domains;
    }

    public AtGenericAttribute[] getAttributes() {
        return attributes;
    }
}
