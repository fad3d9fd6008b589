package qlns.wqn.sdk.at.comm.struct;

/** What the library knows of a validated principal. */
public class AtPrincipalDetails {
    private final String fullName;
    private final String comment;
    private final AtUserId userId;
    private final int locked;
    private final String[] groups;

    public AtPrincipalDetails(String fullName, String comment, AtUserId userId, int locked, String[] groups) {
        this.fullName = fullName;
        this.comment = comment;
        this.userId = userId;
        this.locked = locked;
        this.groups = groups;
    }

    public String getFullName() {
        return fullName;
    }

    public String getComment() {
        return comment;
    }

    public AtUserId getUserId() {
        return userId;
    }

    public int getLocked() {
        return locked;
    }

    public String[] getGroups() {
        return groups;
    }
}
