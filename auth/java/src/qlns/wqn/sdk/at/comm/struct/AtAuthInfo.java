package qlns.wqn.sdk.at.comm.struct;

/**
 * Input of an interactive authentication: the user, the broker (or null), and the answer to
 * each prompt of the library. The default answer is the user's password; a subclass asks the
 * user instead.
 */
public class AtAuthInfo {
    private final AtUserInfo userInfo;
    private final AtBrokerInfo brokerInfo;

    public AtAuthInfo(AtUserInfo userInfo, AtBrokerInfo brokerInfo) {
        this.userInfo = userInfo;
        this.brokerInfo = brokerInfo;
    }

    public AtUserInfo getUserInfo() {
        return userInfo;
    }

    public AtBrokerInfo getBrokerInfo() {
        return brokerInfo;
    }

    /** The reply to one prompt of the library; null ends the authentication. */
    public String authCallBack(String prompt) {
        return userInfo != null ? userInfo.getPassword() : null;
    }
}
