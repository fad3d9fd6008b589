package qlns.wqn.sdk.at.comm.struct;

/** Attributes of an authentication plug-in. */
public class AtPluginAttributes {
    private final String libraryName;
    private final String pluginName;
    private final int enabled;
    private final String abAuthSource;
    private final String rbAuthSource;
    private final long credentialExpiry;
    private final long userExpiry;
    private final long serviceExpiry;
    private final long webExpiry;
    private final AtDomainInfo[] domains;
    private final int domainCount;

    public AtPluginAttributes(String libraryName, String pluginName, int enabled, String abAuthSource, String rbAuthSource, long credentialExpiry, long userExpiry, long serviceExpiry, long webExpiry, AtDomainInfo[] domains, int domainCount) {
        this.libraryName = libraryName;
        this.pluginName = pluginName;
        this.enabled = enabled;
        this.abAuthSource = abAuthSource;
        this.rbAuthSource = rbAuthSource;
        this.credentialExpiry = credentialExpiry;
        this.userExpiry = userExpiry;
        this.serviceExpiry = serviceExpiry;
        this.webExpiry = webExpiry;
        this.domains = domains;
        this.domainCount = domainCount;
    }

    public String getLibraryName() {
        return libraryName;
    }

    public String getPluginName() {
        return pluginName;
    }

    public int getEnabled() {
        return enabled;
    }

    public String getAbAuthSource() {
        return abAuthSource;
    }

    public String getRbAuthSource() {
        return rbAuthSource;
    }

    public long getCredentialExpiry() {
        return credentialExpiry;
    }

    public long getUserExpiry() {
        return userExpiry;
    }

    public long getServiceExpiry() {
        return serviceExpiry;
    }

    public long getWebExpiry() {
        return webExpiry;
    }

    public AtDomainInfo[] getDomains() {
        return domains;
    }

    public int getDomainCount() {
        return domainCount;
    }
}
